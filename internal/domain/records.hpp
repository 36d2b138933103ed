#pragma once
// Every stored record of the server, one header per subsystem; include the
// one a module needs, so that a change to a record rebuilds only its users.
// Each record is a plain struct whose fields keep their names (they are also
// the JSON keys); Schema() gives its table, snake_case columns, types, keys
// and indexes (pkg/orm). Optional members are the nullable columns.
// AllTables() (migrate.hpp) lists every record in the order the server
// migrates them.
#include "internal/domain/frame_records.hpp"
#include "internal/domain/run_records.hpp"
#include "internal/domain/task_records.hpp"
#include "internal/domain/roster_records.hpp"
#include "internal/domain/gateway_records.hpp"
#include "internal/domain/conversation_records.hpp"
#include "internal/domain/drive_records.hpp"
