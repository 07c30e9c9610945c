// Reading a plain-English question: intent, subject and code-like words.
#include <gtest/gtest.h>

#include "brivet_core/search/question.h"

namespace brivet::search {
namespace {

// Subjects come back without backticks, a trailing () or ?, and with words such as "the" and
// "class" dropped. For a line range the path is the subject, and a concept search has no subject.
TEST(Question, IntentsAndSubjects) {
  const struct {
    const char* question;
    Intent intent;
    const char* subject;
  } cases[] = {
      {"where is url_for defined", Intent::definition, "url_for"},
      {"where is the Flask class defined?", Intent::definition, "Flask"},
      {"what does `dispatch_request` do", Intent::explanation, "dispatch_request"},
      {"explain Config.from_envvar", Intent::explanation, "Config.from_envvar"},
      {"who calls url_for", Intent::usage, "url_for"},
      {"who calls url_for()?", Intent::usage, "url_for"},
      {"where is SECRET_KEY used", Intent::usage, "SECRET_KEY"},
      {"find the callers of render_template", Intent::usage, "render_template"},
      {"show lines 990-1020 of src/flask/app.py", Intent::read_range, "src/flask/app.py"},
      {"src/flask/app.py:992-1019", Intent::read_range, "src/flask/app.py"},
      {"the body of Flask.url_for", Intent::read_symbol, "Flask.url_for"},
      {"show the source of make_response", Intent::read_symbol, "make_response"},
      {"outline of app.py", Intent::outline, "app.py"},
      {"what is in helpers.py", Intent::outline, "helpers.py"},
      {"list the middleware", Intent::listing, "middleware"},
      {"which routers are available", Intent::listing, "routers"},
      {"how does the logging module format messages", Intent::concept_search, ""},
      {"what changed recently", Intent::concept_search, ""},
      {"how does gin recover from panics", Intent::concept_search, ""},
  };
  // Intents are compared by name so that a failure prints a readable intent.
  for (const auto& c : cases) {
    const Question q = understand(c.question);
    EXPECT_EQ(intent_name(q.intent), std::string(intent_name(c.intent))) << c.question;
    EXPECT_EQ(q.subject, c.subject) << c.question;
  }
  // A range question also carries its bounds as numbers.
  const Question range = understand("show lines 990-1020 of app.py");
  EXPECT_EQ(range.line_from, 990);
  EXPECT_EQ(range.line_to, 1020);
}

TEST(Question, WordsThatLookLikeCode) {
  // An underscore, an inner capital, a dot between names, a leading $ or capitals joined by
  // underscores make a word look like code. A capitalised word or an abbreviation such as e.g does
  // not.
  for (const char* w : {"url_for", "urlFor", "shutil.copytree", "$scope", "SECRET_KEY"}) EXPECT_TRUE(code_like(w)) << w;
  for (const char* w : {"module", "changed", "Flask", "middleware", "e.g"}) EXPECT_FALSE(code_like(w)) << w;
  // Marking a word, as with backticks, makes any word code-like, so module counts as a code word
  // only when it is quoted.
  EXPECT_TRUE(code_like("module", /*marked=*/true));
  EXPECT_EQ(understand("how does the logging module format messages").code_words, std::vector<std::string>{});
  EXPECT_EQ(understand("does `module` matter").code_words, std::vector<std::string>{"module"});
}

}  // namespace
}  // namespace brivet::search
