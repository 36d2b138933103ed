// The PostgreSQL driver (SOCI's backend and libpq), loaded by db.cpp on the
// first PostgreSQL connection: a server on SQLite, the desktop's, then never
// maps or binds libpq and the Kerberos, LDAP and SASL libraries it brings.
// libpq's own functions are found through this module's handle.
#include <cstring>
#include <exception>
#include <string>

#include <soci/postgresql/soci-postgresql.h>

#define MURVO_PG_EXPORT extern "C" __attribute__((visibility("default")))

MURVO_PG_EXPORT const soci::backend_factory* murvo_pg_factory() { return soci::factory_postgresql(); }

// When e is a PostgreSQL error, writes its five-character SQLSTATE (and a
// terminating zero) to out and answers true.
MURVO_PG_EXPORT bool murvo_pg_sqlstate(const std::exception* e, char out[6]) {
  const auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(e);
  if (!pg) return false;
  std::string code = pg->sqlstate();
  std::memset(out, 0, 6);
  std::memcpy(out, code.data(), std::min<size_t>(code.size(), 5));
  return true;
}
