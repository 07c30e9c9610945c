// Identifier occurrences in the languages lexed by their comment-and-string
// family: a name inside a comment or string never counts, calls are told
// from other uses, definitions are marked; odd and unterminated forms end
// at the text's end without harm.
#include <gtest/gtest.h>

#include <algorithm>

#include "brivet_core/search/internal/comment_lexers.h"
#include "brivet_core/search/references.h"

namespace brivet::search {
namespace {

// "line:call", "line:use" or "line:def" for each occurrence of `name`.
std::vector<std::string> occurrences(std::string_view text, std::string_view language, std::string_view name) {
  std::vector<std::string> out;
  // Labels each occurrence by priority: a definition wins over a call, and a call over a plain
  // use. Occurrences of other names are dropped, and the order follows the order of the callbacks.
  for_each_occurrence(text, language, [&](const Occurrence& o) {
    if (o.name != name) return;
    out.push_back(std::to_string(o.line) + ":" + (o.definition ? "def" : o.call ? "call" : "use"));
  });
  return out;
}

// One table row: the text is lexed as `language`, and `expected` lists the labelled occurrences of
// `name` in the order they are reported.
struct Case {
  const char* language;
  const char* name;
  const char* text;
  std::vector<std::string> expected;
};

// The ruby and perl rows check that a regex, a $' or $" variable, or a ?" character literal does
// not open a string. They also check that $target and $#target each count as a use of target.
TEST(CommentLexers, CommentsAndStringsHideNamesCallsAreToldApart) {
  const std::vector<Case> cases = {
      {"rust", "target",
       "// target() in a comment\n"
       "/* outer /* nested target() */ still a comment target() */\n"
       "fn f<'a>(x: &'a str) -> char { let s = r#\"say \"target()\" here\"#; target(x); 'c' }\n"
       "let y = target;\n"
       "let s = \"two\n"
       "lines target()\";\n",
       {"3:call", "4:use"}},
      {"cpp", "target",
       "auto s = R\"x(target() )\" still raw )x\"; target();\n"
       "char q = '\"'; target(1);\n"
       "const char* t = \"target(\\\"\"; int n = 1'000;\n"
       "x->target = 2;\n",
       {"1:call", "2:call", "4:use"}},
      {"csharp", "target",
       "var a = @\"C:\\dir\\ target() \"\"quoted target\"\" \"; target();\n"
       "var c = \"\"\"\n"
       "target() in a raw string\n"
       "\"\"\";\n"
       "obj.target += 1;\n",
       {"1:call", "5:use"}},
      {"kotlin", "target",
       "val s = \"\"\"\n"
       "  target() inside\n"
       "\"\"\"\n"
       "target()\n"
       "/* /* nested */ target() */ val c = '\"'; target\n",
       {"4:call", "5:use"}},
      {"swift", "target", "let s = #\"target(\"x\")\"#; target()\n", {"1:call"}},
      {"java", "target", "String t = \"\"\"\n  target(inside)\n  \"\"\"; target(t); char c = '\\'';\ntarget\n",
       {"3:call", "4:use"}},
      {"ruby", "target",
       "# target() comment\n"
       "=begin\n"
       "target() documentation\n"
       "=end\n"
       "x = <<~EOS\n"
       "  target() in a heredoc\n"
       "EOS\n"
       "items << target\n"
       "target! ; target? x\n"
       "target(1); obj.target\n",
       {"8:use", "10:call", "10:use"}},
      {"ruby", "target",
       "repos[$'] = target(x.split(/'/), y / 2) unless s =~ /target\"#/ # target\n"
       "c = ?\" ; target\n",
       {"1:call", "2:use"}},
      {"perl", "target",
       "$x =~ s/'/\"/g; target($\", $;); ($a / 2) / target;\n"
       "my @w = split /'/, $s; target\n",
       {"1:call", "1:use", "2:use"}},
      {"perl", "target",
       "my $target = 1;    # target() comment\n"
       "print <<\"END\";\n"
       "target() in a heredoc\n"
       "END\n"
       "=pod\n"
       "\n"
       "target() in pod\n"
       "\n"
       "=cut\n"
       "target($target); $#target;\n"
       "__END__\n"
       "target()\n",
       {"1:use", "10:call", "10:use", "10:use"}},
      {"php", "target",
       "<?php\n"
       "#[Attribute]\n"
       "$target = target(1); // target() here\n"
       "# target() there\n"
       "echo \"target() $x\"; echo <<<EOT\n"
       "target()\n"
       "EOT;\n"
       "$obj->target();\n",
       {"3:use", "3:call", "8:call"}},
      {"sh", "target",
       "# target comment\n"
       "target arg1\n"
       "x=$(target)\n"
       "echo \"${#arr[@]} target\" ; target=1\n"
       "cat <<'EOF'\n"
       "target in a heredoc\n"
       "EOF\n"
       "echo $target it's\n",
       {"2:call", "3:call", "4:use", "8:use"}},
      {"lua", "target",
       "-- target() comment\n"
       "--[[ target()\n"
       "]] local s = [==[ target() ]==] target()\n"
       "t:target(1)\n",
       {"3:call", "4:call"}},
      {"sql", "target", "-- target()\nSELECT target(x), 'target''s ()' /* target */ FROM target;\n",
       {"2:call", "2:use"}},
      {"haskell", "target",
       "{- target {- nested -} target -}\n"
       "main = target 1 --> target -- target()\n"
       "x' = target' (target \"target\") -- target\n",
       {"2:use", "2:use", "3:use"}},
      {"ocaml", "target",
       "(* target (* nested *) target *)\n"
       "let f (x : 'a) = target x ^ {|target()|} ^ \"target\" ^ target (x)\n",
       {"2:use", "2:call"}},
      {"erlang", "target", "%% target()\nX = $\", target(X), 'target'.\n", {"2:call"}},
      {"matlab", "target",
       "% target()\n"
       "%{\n"
       "target()\n"
       "%}\n"
       "y = x'; z = target(y'); s = 'target()';\n",
       {"5:call"}},
      {"clojure", "target",
       "; (target)\n"
       "(defn caller [] (target 1) (str \"(target)\" target))\n"
       "(clojure.string/join target)\n",
       {"2:call", "2:use", "3:use"}},
      {"scheme", "target",
       "#| (target) #| nested |# (target) |#\n"
       "(define (target x) x)\n"
       "(target #\\\" 2)\n",
       {"2:def", "3:call"}},
      {"fortran", "target",
       "! target()\n"
       "* fixed-form comment target\n"
       "      CALL target(1)\n"
       "      call target\n"
       "      x = 'target()'\n",
       {"3:call", "4:call"}},
      {"pascal", "target",
       "{ target() } (* target *) // target\n"
       "procedure target; begin target; x := 'target''s'; end;\n",
       {"2:def", "2:use"}},
      {"tex", "target", "\\target{x} % \\target\nplain target words \\% \\target\n", {"1:call", "2:call"}},
      {"asm", "target", "; call target\n    call target\n    mov eax, target\n", {"2:call", "3:use"}},
      {"powershell", "Get-Target",
       "<# Get-Target comment #>\n"
       "Get-Target -Name x   # Get-Target\n"
       "$x = (Get-Target) + $y-1\n",
       {"2:call", "3:call"}},
      {"vhdl", "target", "-- target\nq <= target(3) when clk'event else '0'; -- target\n", {"2:call"}},
  };
  for (const Case& c : cases) {
    // The language is printed on failure because every row looks for the same name.
    EXPECT_EQ(occurrences(c.text, c.language, c.name), c.expected) << c.language;
  }
}

// The code inside an interpolation is code; the rest of the string is not.
TEST(CommentLexers, InterpolatedCodeCounts) {
  // In the csharp row the doubled braces are an escaped brace, not code, and the second string has
  // no $ prefix, so only target(x) counts. In the second sh row a single-quoted string and an
  // escaped \$target are plain text, leaving "$target/x" as the only use.
  const std::vector<Case> cases = {
      {"ruby", "target", "s = \"target #{target(x) + \"#{target}\"} target\"\n", {"1:call", "1:use"}},
      {"kotlin", "target", "val s = \"target ${target(x).let { it } + target} target\"; target\nprint(\"$target\")\n",
       {"1:call", "1:use", "1:use", "2:use"}},
      {"swift", "target", "let s = \"target \\(target(x)) target\"\n", {"1:call"}},
      {"csharp", "target", "var s = $\"target {target(x)} {{target}}\" + \"{target()}\";\n", {"1:call"}},
      {"sh", "target", "echo \"target $(target a) ${target}\" 'target $(target)'\n", {"1:call", "1:use"}},
      {"elixir", "target", "IO.puts \"target #{target(x)}\"\n", {"1:call"}},
      {"sh", "target", "cp \"$target/x\" \"$HOME\" 'target $target' \"\\$target\"\n", {"1:use"}},
      {"php", "target", "echo \"Hi $target->name target\"; echo 'x $target';\n", {"1:use"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(occurrences(c.text, c.language, c.name), c.expected) << c.language;
  }
}

// What names are made of differs by language.
TEST(CommentLexers, NamesFollowTheLanguage) {
  // In lisp, ? and - belong to names, so empty? is found whole and make inside make-thing is not
  // found at all.
  EXPECT_EQ(occurrences("(if (empty? xs) (make-thing) nil)", "lisp", "empty?"), std::vector<std::string>{"1:call"});
  EXPECT_EQ(occurrences("(make-thing)", "lisp", "make"), std::vector<std::string>{});
  // Ruby lets a name end in ?, but the ! in a!=b belongs to the operator, so the name is just a.
  EXPECT_EQ(occurrences("ok = list.empty? && a != b\n", "ruby", "empty?"), std::vector<std::string>{"1:use"});
  EXPECT_EQ(occurrences("a!=b\n", "ruby", "a"), std::vector<std::string>{"1:use"});
  // push! in julia and is.na in r are single names, with their marks included.
  EXPECT_EQ(occurrences("push!(v, 1)\n", "julia", "push!"), std::vector<std::string>{"1:call"});
  EXPECT_EQ(occurrences("x <- is.na(y)\n", "r", "is.na"), std::vector<std::string>{"1:call"});
  // The php sigil is not part of the name: $config is reported as config.
  EXPECT_EQ(occurrences("$config = load();\n", "php", "config"), std::vector<std::string>{"1:use"});
  // Free-form cobol keeps hyphens inside names.
  EXPECT_EQ(occurrences("MOVE WS-COUNT TO X.\n", "cobolfree", "WS-COUNT"), std::vector<std::string>{"1:use"});
  EXPECT_EQ(occurrences("000100* PERFORM TARGET\n000200     PERFORM TARGET.\n", "cobol", "TARGET"),
            std::vector<std::string>{"2:call"});
}

// Qualifiers as the family writes them.
TEST(CommentLexers, Qualifiers) {
  // The lambda clears seen on each call and records the qualifier of each run, so each expectation
  // sees the qualifiers of one text only.
  std::vector<std::string> seen;
  auto qualifiers = [&](std::string_view text, std::string_view language) {
    seen.clear();
    for_each_occurrence(text, language, [&](const Occurrence& o) {
      if (o.name == "run") seen.emplace_back(o.qualifier);
    });
    return seen;
  };
  // C++ qualifiers come from ., :: and ->. Lua's come from : and ., Erlang's from module:function
  // and Clojure's from namespace/name.
  EXPECT_EQ(qualifiers("a.run(); B::run(); c->run();", "cpp"), (std::vector<std::string>{"a", "B", "c"}));
  EXPECT_EQ(qualifiers("obj:run() M.run()", "lua"), (std::vector<std::string>{"obj", "M"}));
  EXPECT_EQ(qualifiers("lists:run(X)", "erlang"), (std::vector<std::string>{"lists"}));
  EXPECT_EQ(qualifiers("(str/run x)", "clojure"), (std::vector<std::string>{"str"}));
}

// Forms left open at the text's end, in every family: no crash, no
// occurrence past the last line, and nothing for a language of prose.
TEST(CommentLexers, UnterminatedFormsAreSafe) {
  // Each of these languages must belong to a comment-and-string family.
  const std::vector<std::string> languages = {
      "c", "cpp", "java", "csharp", "kotlin", "swift", "rust", "d", "php", "ruby", "perl", "sh", "tcl",
      "powershell", "r", "julia", "elixir", "nim", "cmake", "make", "lua", "sql", "haskell", "ada", "vhdl",
      "eiffel", "erlang", "matlab", "octave", "tex", "prolog", "lisp", "clojure", "asm", "fortran", "pascal",
      "ocaml", "basic", "vim", "cobol", "groovy", "scala"};
  // Most openers mean something in only some languages; in the rest they are ordinary text, and
  // the checks below must hold either way.
  const std::vector<std::string> openers = {
      "\"", "'", "/*", "R\"x(", "r#\"", "<<EOF", "<<<EOT", "<<~EOS\n", "--[[", "[==[", "{-", "(*", "=begin",
      "=pod\n", "\\", "$", "@\"", "#\"", "`", "#|", "#=", "%{\n", "{|", "\"\"\"", "'''", "<#", "*", "x'", "'\\"};
  for (const auto& language : languages) {
    EXPECT_TRUE(internal::has_comment_family(language)) << language;
    for (const auto& opener : openers) {
      const std::string text = "name1 x\n" + opener + " name2\nname3";
      // Blanking must return text of the same length with the same newlines, so offsets and line
      // numbers in the blanked text map straight back to the original.
      const auto blanked = internal::blank_comments_and_strings(text, language);
      ASSERT_TRUE(blanked.has_value());
      EXPECT_EQ(blanked->size(), text.size()) << language << " " << opener;
      EXPECT_EQ(std::count(blanked->begin(), blanked->end(), '\n'), std::count(text.begin(), text.end(), '\n'));
      const int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
      bool first = false;
      for_each_occurrence(text, language, [&](const Occurrence& o) {
        // Records that the occurrence before the opener was seen on its own line.
        first = first || (o.name == "name1" && o.line == 1);
        EXPECT_GE(o.line, 1);
        EXPECT_LE(o.line, lines) << language << " " << opener;
      });
      // (TeX counts only \commands; fixed-form COBOL's columns 1-6 are no code.)
      EXPECT_TRUE(first || language == "tex" || language == "cobol") << language << " " << opener;
    }
  }
  // A language outside every family is not lexed, so no occurrences come back, even for text that
  // looks like code.
  EXPECT_FALSE(internal::has_comment_family("markdown"));
  EXPECT_EQ(occurrences("call target()", "markdown", "target"), std::vector<std::string>{});
}

}  // namespace
}  // namespace brivet::search
