#include "cmd/server/records.hpp"

namespace murvo::server {

// Each record joins this list, in the migration order, as its module declares it.
std::vector<const orm::TableDef*> ServerRecords() { return {}; }

}  // namespace murvo::server
