#include "output/render.h"

#include "output/compare_internal.h"
#include "output/json_internal.h"
#include "output/report_internal.h"

namespace kelpotter::output {
namespace internal {

// The record's JSON form is the engine's own (the mismatch file shares its
// sample forms); the report adds the check that both times can be written
// as RFC 3339, which the form itself cannot refuse.
Result<std::string> RenderCompareJSON(const diff::Result& r) {
  KO_TRY(base::json::CheckedTimeText(r.StartedAt));
  KO_TRY(base::json::CheckedTimeText(r.CompletedAt));
  return Document(diff::ToJson(r));
}

}  // namespace internal

Result<std::string> Render(config::ReportFormat format, const diff::Result& result) {
  return internal::Dispatch(format, result, internal::RenderCompareJSON,
                            internal::RenderCompareText, internal::RenderCompareMarkdown);
}

}  // namespace kelpotter::output
