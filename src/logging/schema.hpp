#pragma once
// The training-event database schema, created statement by statement on a new connection.
namespace vrn::logging {

namespace db {
class Connection;
}

// Journal mode WAL, eight tables, four column migrations (failures ignored: the column exists),
// four more tables, nine indexes. Throws db::DbError on the first other failure.
void init_schema(db::Connection& conn);

}  // namespace vrn::logging
