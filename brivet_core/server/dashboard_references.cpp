// The context store section of the dashboard: stored references by type,
// and how often they were resolved.
#include "brivet_core/context/code_manager.h"
#include "brivet_core/context/context_resolver.h"
#include "brivet_core/server/context_endpoints.h"
#include "brivet_core/server/dashboard_endpoints.h"

namespace brivet {

// Both statistics come from the contexts table in the store at context_manager()->db_path. The
// counts are built from one grouped query, and the top list comes from a second query in the same
// transaction.
Json dashboard_references() {
  ContextDb db(context_manager()->db_path);
  // Both queries run inside one transaction opened with write=false, so the per-type totals and
  // the top-ten list are read from the same state of the table.
  return db.transaction(
      [&] {
        Json types = Json::array();
        long long total = 0, accesses = 0;
        // COALESCE makes SUM report 0 instead of NULL for a type whose access_count values are all
        // NULL. Rows are ordered by count descending, and equal counts are ordered by type name.
        ContextDb::Statement by_type(db,
                                     "SELECT context_type, COUNT(*), COALESCE(SUM(access_count), 0) FROM contexts "
                                     "GROUP BY context_type ORDER BY COUNT(*) DESC, context_type");
        // The totals add up every row. For example, rows (a,3,5) and (b,1,0) give total 4 and
        // total_accesses 5. An empty table gives an empty types list and zeros.
        while (by_type.step()) {
          types.push_back({{"type", by_type.text(0)}, {"count", by_type.integer(1)}, {"accesses", by_type.integer(2)}});
          total += by_type.integer(1);
          accesses += by_type.integer(2);
        }
        Json top = Json::array();
        // Equal access counts are ordered by the most recent last_accessed, and at most ten rows
        // are returned.
        ContextDb::Statement most(db,
                                  "SELECT compressed_ref, context_type, access_count, last_accessed FROM contexts "
                                  "ORDER BY access_count DESC, last_accessed DESC LIMIT 10");
        while (most.step()) {
          top.push_back({{"reference", most.text(0)},
                         {"type", most.text(1)},
                         {"access_count", most.integer(2)},
                         {"last_accessed", most.is_null(3) ? Json() : Json(most.text(3))}});
        }
        return Json{{"total", total}, {"total_accesses", accesses}, {"types", std::move(types)},
                    {"most_accessed", std::move(top)}};
      },
      /*write=*/false);
}

}  // namespace brivet
