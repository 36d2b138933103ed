#pragma once
// The server's own certificate, for the peers that reach a local server over
// the network (a paired phone). The certificate is self-signed and made once:
// what the phone checks is its key, by the fingerprint the Mac shows it, so a
// certificate that changed at every start would break every pairing.
#include <string>

#include "pkg/base/result.hpp"
#include "pkg/web/web.hpp"

namespace murvo::web {

struct TLSIdentity {
  std::string CertFile;  // PEM certificate
  std::string KeyFile;   // PEM private key, readable by the owner alone
  // Base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo (DER),
  // the pin a client compares.
  std::string Fingerprint;
};

// File names of the identity inside a data folder.
inline constexpr const char* kTLSCertName = "tls-cert.pem";
inline constexpr const char* kTLSKeyName = "tls-key.pem";

// The identity kept in dir: read when both files are there and belong
// together, else a new key (P-256) and a self-signed certificate written there
// (the key file with mode 0600, never readable by others even for a moment).
base::Result<TLSIdentity> EnsureTLSIdentity(const std::string& dir);

// The pin of a PEM certificate file (see TLSIdentity::Fingerprint).
base::Result<std::string> CertificateFingerprint(const std::string& certFile);

// App::Serve, with TLS for every peer other than loopback on the same port:
// such a peer must open a TLS handshake with its first byte, and plain HTTP
// from it gets no answer at all. Loopback peers keep plain HTTP.
base::Status ServeTLS(App& app, Listener ln, const TLSIdentity& id);

// Whether a listen host is loopback only ("127.x", "::1", "localhost").
bool IsLoopbackHost(std::string_view host);

}  // namespace murvo::web
