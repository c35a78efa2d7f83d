/*
 * Runs `parse_launcher_args` over tables of argument lists and compares the resulting
 * `LauncherCommand` with an expected value. Accepted forms are compared with help, version, run or
 * telegram commands. Refused forms are compared with a `LauncherUsageError` that carries the exact
 * message of the first problem found. The fixed version line and usage text are checked for their
 * exact layout, and `trim_white_space` for which Unicode characters it strips from either end.
 */
#include "launcher/launcher_args.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

using Args = std::vector<std::string>;

// Wraps a message the way the parser reports a refusal, so error cases compare whole command
// values and not only strings.
LauncherCommand usage(const char* message) { return LauncherUsageError{message}; }
// The defaults, `yes` false and 100 turns, are what the parser must produce when neither option
// appears.
LauncherCommand run_text(const char* text, bool yes = false, std::uint32_t max_turns = 100) {
    return LauncherRun{.source = PromptText{text}, .yes = yes, .maxTurns = max_turns};
}
// Without options a telegram command has `ask` false and a timeout of 600.
LauncherCommand telegram_text(const char* text, bool ask = false, std::uint32_t timeout = 600) {
    return LauncherTelegram{.source = PromptText{text}, .ask = ask, .timeout = timeout};
}

// Puts each argument in angle brackets so that empty or blank arguments show up in a failure
// message. For example, {"run", ""} prints as [<run><>].
std::string describe(const Args& args) {
    std::string out = "[";
    for (const auto& a : args) out += "<" + a + ">";
    return out + "]";
}

TEST(LauncherArgs, ParsesEveryAcceptedForm) {
    struct Case {
        Args args;
        LauncherCommand expected;
    };
    // The table pins several rules. A help or version flag in first place wins over anything after
    // it. "--" (and "--=x") ends the options, so {"run", "--", "--yes"} gives the prompt "--yes".
    // `--yes=no` still turns yes on. A value may come inline after "=" or as the next argument. A
    // repeated option keeps its last value, so 5 then 9 gives 9. A number may carry a "+", leading
    // zeros or surrounding Unicode white space.
    const Case cases[] = {
        {{"--help", "run", "x", "y"}, LauncherHelp{}},
        {{"help"}, LauncherHelp{}},
        {{"-h"}, LauncherHelp{}},
        {{"-V", "--bogus"}, LauncherVersion{}},
        {{"--version"}, LauncherVersion{}},
        {{"run", "--help"}, LauncherHelp{}},
        {{"run", "--help=x"}, LauncherHelp{}},
        {{"run", "--help", "a", "b"}, LauncherHelp{}},
        {{"run", "x"}, run_text("x")},
        {{"run", "-"}, run_text("-")},
        {{"run", ""}, run_text("")},
        {{"run", "  testo\n "}, run_text("  testo\n ")},
        {{"run", "--", "--yes"}, run_text("--yes")},
        {{"run", "--=x", "--yes"}, run_text("--yes")},
        {{"run", "--", "-5 gradi"}, run_text("-5 gradi")},
        {{"run", "--yes=no", "x"}, run_text("x", true)},
        {{"run", "x", "-y", "-y"}, run_text("x", true)},
        {{"run", "x", "--max-turns=+7"}, run_text("x", false, 7)},
        {{"run", "x", "--max-turns", "007"}, run_text("x", false, 7)},
        {{"run", "x", "--max-turns", " 7\u3000"}, run_text("x", false, 7)},
        {{"run", "x", "--max-turns", "1000"}, run_text("x", false, 1000)},
        {{"run", "x", "--max-turns", "5", "--max-turns", "9"}, run_text("x", false, 9)},
        {{"run", "--stdin=x"}, LauncherRun{.source = PromptStdin{}}},
        {{"run", "--prompt-file", " a.txt "}, LauncherRun{.source = PromptFile{" a.txt "}}},
        {{"run", "--prompt-file", "--"}, LauncherRun{.source = PromptFile{"--"}}},
        {{"telegram", "x"}, telegram_text("x")},
        {{"telegram", "x", "--ask", "--timeout", "86400"}, telegram_text("x", true, 86400)},
        {{"telegram", "x", "--timeout", "30", "--ask"}, telegram_text("x", true, 30)},
        {{"telegram", "--ask", "x", "--timeout", "30"}, telegram_text("x", true, 30)},
        {{"telegram", "x", "--timeout", "30", "--timeout", "60", "--ask"}, telegram_text("x", true, 60)},
        {{"telegram", "--stdin", "--ask"}, LauncherTelegram{.source = PromptStdin{}, .ask = true}},
    };
    // The streamed description is printed only when the comparison fails, naming the case that
    // broke.
    for (const Case& c : cases) EXPECT_EQ(parse_launcher_args(c.args), c.expected) << describe(c.args);
}

TEST(LauncherArgs, ReportsTheFirstProblemWithItsMessage) {
    struct Case {
        Args args;
        const char* message;
    };
    // Only the first problem in argument order is reported. {"run", "a", "b", "--bogus"} fails on
    // the second prompt before the option is reached, while {"run", "--bogus", "a", "b"} fails on
    // the option. Command names are case-sensitive. A number past the 32-bit range counts as not
    // an integer, while 0 and 1001 are range errors.
    const Case cases[] = {
        {{}, "manca il comando: usa «pelmora run» o «pelmora telegram»."},
        {{"Run"}, "comando sconosciuto «Run»: usa «pelmora run» o «pelmora telegram»."},
        {{"-v"}, "comando sconosciuto «-v»: usa «pelmora run» o «pelmora telegram»."},
        {{"version"}, "comando sconosciuto «version»: usa «pelmora run» o «pelmora telegram»."},
        {{""}, "comando sconosciuto «»: usa «pelmora run» o «pelmora telegram»."},
        {{"run"}, "manca il prompt: passalo come testo, con --prompt-file o con --stdin."},
        {{"telegram"}, "manca il testo: passalo come argomento o con --stdin."},
        {{"telegram", "--timeout", "30"}, "manca il testo: passalo come argomento o con --stdin."},
        {{"run", "a", "b", "--bogus"}, "il prompt va passato come un solo argomento: mettilo tra virgolette."},
        {{"telegram", "a", "b"}, "il testo va passato come un solo argomento: mettilo tra virgolette."},
        {{"run", "a", "b", "--help"}, "il prompt va passato come un solo argomento: mettilo tra virgolette."},
        {{"run", "--", "a", "--"}, "il prompt va passato come un solo argomento: mettilo tra virgolette."},
        {{"run", "--bogus", "a", "b"}, "opzione sconosciuta «--bogus»."},
        {{"run", "--version"}, "opzione sconosciuta «--version»."},
        {{"run", "-V"}, "opzione sconosciuta «-V»."},
        {{"run", "-5 gradi"}, "opzione sconosciuta «-5 gradi»."},
        {{"run", "--colour=red"}, "opzione sconosciuta «--colour=red»."},
        {{"run", "--Yes", "x"}, "opzione sconosciuta «--Yes»."},
        {{"telegram", "-y"}, "opzione sconosciuta «-y»."},
        {{"telegram", "--yes"}, "opzione sconosciuta «--yes»."},
        {{"telegram", "x", "--prompt-file", "a"}, "opzione sconosciuta «--prompt-file»."},
        {{"run", "--ask"}, "opzione sconosciuta «--ask»."},
        {{"run", "--timeout", "5"}, "opzione sconosciuta «--timeout»."},
        {{"run", "x", "-yh"}, "opzione sconosciuta «-yh»."},
        {{"run", "x", "---"}, "opzione sconosciuta «---»."},
        {{"run", "x", "-y=1"}, "opzione sconosciuta «-y=1»."},
        {{"run", "x", "--max-turns5"}, "opzione sconosciuta «--max-turns5»."},
        {{"run", "x", "--max-turns", "0"}, "--max-turns deve essere fra 1 e 1000."},
        {{"run", "x", "--max-turns", "1001"}, "--max-turns deve essere fra 1 e 1000."},
        {{"run", "x", "--max-turns", "4294967296"}, "--max-turns deve essere un numero intero, non «4294967296»."},
        {{"run", "x", "--max-turns", "-5"}, "--max-turns deve essere un numero intero, non «-5»."},
        {{"run", "x", "--max-turns", "7.0"}, "--max-turns deve essere un numero intero, non «7.0»."},
        {{"run", "x", "--max-turns", "7 8"}, "--max-turns deve essere un numero intero, non «7 8»."},
        {{"run", "x", "--max-turns", "+"}, "--max-turns deve essere un numero intero, non «+»."},
        {{"run", "x", "--max-turns="}, "--max-turns deve essere un numero intero, non «»."},
        {{"run", "x", "--max-turns", "--yes"}, "--max-turns deve essere un numero intero, non «--yes»."},
        {{"run", "x", "--max-turns"}, "--max-turns richiede un valore."},
        {{"run", "--prompt-file"}, "--prompt-file richiede un valore."},
        {{"telegram", "x", "--ask", "--timeout"}, "--timeout richiede un valore."},
        {{"telegram", "x", "--ask", "--timeout", "86401"}, "--timeout deve essere fra 1 e 86400 secondi."},
        {{"telegram", "x", "--ask", "--timeout", "0"}, "--timeout deve essere fra 1 e 86400 secondi."},
        {{"telegram", "x", "--ask", "--timeout", "1m"}, "--timeout deve essere un numero intero di secondi, non «1m»."},
        {{"telegram", "x", "--timeout", "30"}, "--timeout vale solo con --ask."},
        {{"run", "--prompt-file", "a.txt", "--prompt-file"}, "--prompt-file indicato più volte."},
        {{"run", "--prompt-file", " \t"}, "--prompt-file richiede un percorso."},
        {{"run", "--prompt-file="}, "--prompt-file richiede un percorso."},
        {{"run", "x", "--stdin"}, "indica il prompt in un solo modo: testo, --prompt-file oppure --stdin."},
        {{"run", "--prompt-file", "a", "--stdin"},
         "indica il prompt in un solo modo: testo, --prompt-file oppure --stdin."},
        {{"run", "x", "--prompt-file", "a"}, "indica il prompt in un solo modo: testo, --prompt-file oppure --stdin."},
        {{"telegram", "x", "--stdin"}, "indica il testo in un solo modo: argomento oppure --stdin."},
    };
    // Every refusal must equal `usage(message)`, so both the error kind and its text are checked.
    for (const Case& c : cases) EXPECT_EQ(parse_launcher_args(c.args), usage(c.message)) << describe(c.args);
}

TEST(LauncherArgs, FixedTextsHaveTheirExactShape) {
    // The version line ends with its own newline, while the usage text does not; the process tests
    // add that newline when printing it.
    EXPECT_EQ(VERSION_LINE, "pelmora 0.3.15\n");
    EXPECT_EQ(USAGE_TEXT.size(), 1053u);
    EXPECT_FALSE(USAGE_TEXT.ends_with("\n"));
    std::vector<std::string_view> lines;
    // Splits on '\n' and keeps the last segment, which has no newline. When `find` returns npos,
    // `end - start` is huge and `substr` simply takes the rest.
    for (std::size_t start = 0;;) {
        std::size_t end = USAGE_TEXT.find('\n', start);
        lines.push_back(USAGE_TEXT.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // With no trailing newline, 22 lines means exactly 21 '\n' characters.
    ASSERT_EQ(lines.size(), 22u);
    for (std::string_view line : lines) EXPECT_FALSE(line.ends_with(" ")) << line;
    // Option descriptions start at the 24th character.
    for (int n : {9, 11, 14, 15, 17, 18}) {
        std::string_view line = lines[n - 1];
        EXPECT_TRUE(line.starts_with("  -")) << line;
        // Index 22 is the 23rd character, which must be a space. Index 23 must not be, so the
        // description starts at the 24th.
        EXPECT_EQ(line[22], ' ') << line;
        EXPECT_NE(line[23], ' ') << line;
    }
    EXPECT_EQ(lines[9].find_first_not_of(' '), 23u);
}

TEST(LauncherArgs, TrimsUnicodeWhiteSpace) {
    // Strips Unicode White_Space from both ends, including no-break space, em space, ideographic
    // space and paragraph separator, but keeps the inner space.
    EXPECT_EQ(trim_white_space(" \t\n\u00a0\u2003x y\u3000\u2029\r"), "x y");
    EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");  // zero-width space is not White_Space
    // NEL counts as White_Space, so a string made only of it and spaces trims to empty.
    EXPECT_EQ(trim_white_space(" \u0085 "), "");
    // A lone two-byte letter must come back whole rather than be cut at a byte boundary.
    EXPECT_EQ(trim_white_space("è"), "è");
}

}  // namespace
}  // namespace pelmora
