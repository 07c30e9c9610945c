/*
 * Turns a CodeAnswer into the JSON object of its kind. answer_json picks the form from the
 * answer's kind, and each form copies the entries the answer kept together with its "omitted"
 * count and its rendered "text".
 */
#include "brivet_core/search/code_answer_json.h"

#include <cmath>

namespace brivet::search {

Json search_json(const CodeAnswer& a) {
  Json results = Json::array();
  for (const SearchHit& h : a.hits) {
    Json r = Json::object();
    r["path"] = h.path;
    r["symbol"] = h.symbol;
    r["kind"] = h.kind;
    r["line_start"] = h.line_start;
    r["line_end"] = h.line_end;
    // Scores are rounded to three decimals: 0.83456 becomes 834.56, rounds to 835, and is divided
    // back to 0.835.
    r["score"] = std::round(h.score * 1000.0) / 1000.0;
    r["doc"] = h.doc;
    results.push_back(std::move(r));
  }
  return Json{{"results", std::move(results)}, {"omitted", a.omitted}, {"text", a.text}};
}

Json references_json(const CodeAnswer& a) {
  Json refs = Json::array();
  for (const Reference& r : a.references) {
    refs.push_back({{"path", r.path}, {"line", r.line}, {"kind", r.kind}, {"text", r.text}});
  }
  return Json{{"references", std::move(refs)}, {"omitted", a.omitted}, {"text", a.text}};
}

Json outline_json(const CodeAnswer& a) {
  Json symbols = Json::array();
  for (const OutlineEntry& e : a.outline) {
    symbols.push_back({{"symbol", e.symbol}, {"kind", e.kind}, {"line_start", e.line_start}, {"line_end", e.line_end}});
  }
  return Json{{"path", a.path}, {"symbols", std::move(symbols)}, {"omitted", a.omitted}, {"text", a.text}};
}

Json code_json(const CodeAnswer& a) {
  return Json{{"path", a.path}, {"line_start", a.line_start}, {"line_end", a.line_end}, {"omitted", a.omitted},
              {"text", a.text}};
}

Json answer_json(const CodeAnswer& a) {
  // A "none" answer carries its explanation in text, so that sentence becomes the error.
  if (!a.found()) return Json{{"error", a.text}};
  if (a.kind == "search") return search_json(a);
  if (a.kind == "references") return references_json(a);
  if (a.kind == "outline") return outline_json(a);
  // Every other kind, "code" included, takes the code form.
  return code_json(a);
}

}  // namespace brivet::search
