#pragma once
// Two additions to the request framework that only a few callers need, kept
// out of web.hpp so that the code built on it does not depend on them.
#include <cstddef>
#include <string>

#include "pkg/web/web.hpp"

namespace murvo::web {

// Whether the peer of the request has closed its side of the connection (or
// it broke) while the chain runs, so that work on its behalf that would
// outlive it (a question put to a person) is not begun. False under
// App::Test and for a parked request.
bool PeerGone(Ctx& c);

// Bounds on the disk that bodies waiting in Config::SpoolDir may take: in all
// (total) and per owner (perOwner); zero is no bound. A body is counted at
// its declared length once it goes past what is kept in memory, so one that
// would pass either bound is answered 503 with Retry-After before more of it
// is read. The owner of a request is the text of its request local named
// ownerLocal (the signed-in person); requests without one count only against
// the total. Set before serving.
struct SpoolBounds {
  size_t Total = 0;
  size_t PerOwner = 0;
  std::string OwnerLocal;
};
void SetSpoolBounds(App& app, SpoolBounds bounds);

}  // namespace murvo::web
