/*
 * Parses the launcher's arguments into a LauncherCommand: the first argument picks help, version
 * or a command, and Scan walks the rest for run or telegram. Scan reads one positional text, flags
 * and value options in a single pass, returning at once when an argument settles the outcome, such
 * as help or a usage error. Its finish step then requires exactly one prompt source and fills in
 * defaults. Numbers go through read_u32 and paths through trim_white_space, which strips Unicode
 * white space found by decoding UTF-8 with code_point_at and code_point_start_before.
 */
#include "launcher/launcher_args.h"

#include <optional>

namespace pelmora {

const std::string_view USAGE_TEXT =
    "Uso:\n"
    "  pelmora run \"<testo>\" [opzioni]\n"
    "  pelmora run --prompt-file <percorso> [opzioni]\n"
    "  pelmora run --stdin [opzioni]\n"
    "  pelmora telegram \"<testo>\" [--ask] [--timeout <secondi>]\n"
    "  pelmora telegram --stdin [--ask] [--timeout <secondi>]\n"
    "\n"
    "run: esegue un compito nella cartella corrente e termina.\n"
    "  -y, --yes            approva in automatico scritture e comandi (non quelli distruttivi)\n"
    "                       (senza, ciò che chiede conferma termina con errore)\n"
    "  --max-turns <n>      passaggi massimi del modello (predefinito 100, massimo 1000)\n"
    "\n"
    "telegram: scrive alla chat Telegram abbinata in Pelmora.\n"
    "  --ask                aggiunge i pulsanti Approva e Rifiuta e aspetta la risposta\n"
    "  --timeout <secondi>  attesa massima della risposta (predefinito 600, massimo 86400)\n"
    "\n"
    "  -h, --help           mostra questo aiuto\n"
    "  --version            mostra la versione\n"
    "\n"
    "Codici di uscita: 0 completato (o approvato), 1 errore, 2 uso scorretto,\n"
    "3 limite di passaggi raggiunto, 4 serviva una conferma, 5 rifiutato,\n"
    "6 nessuna risposta entro il timeout, 130 interrotto.";

const std::string_view VERSION_LINE = "pelmora 0.3.15\n";

namespace {

constexpr const char* kMissingCommand = "manca il comando: usa «pelmora run» o «pelmora telegram».";

// Exactly the Unicode White_Space set, matched on decoded code points, so multibyte spaces such as
// U+00A0 match only after code_point_at has decoded them.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `i` and its length; a stray byte counts as itself.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // The lead byte gives the length: below 0x80 one, from 0xC0 two, from 0xE0 three, from 0xF0
    // four; a continuation byte (0x80 to 0xBF) counts as one. For "\xC2\xA0" the lead 0xC2 gives
    // 2.
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text comes back as its lone lead byte, so callers
    // always advance by at least one.
    if (len == 1 || i + len > s.size()) return {c, 1};
    // 0x7F >> len keeps the lead byte's payload bits: for len 2 the mask is 0x1F, so 0xC2 0xA0
    // gives (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    char32_t cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
    return {cp, len};
}

// Start of the code point that ends at `end` (exclusive).
std::size_t code_point_start_before(std::string_view s, std::size_t end) {
    // Steps back over at most three continuation bytes and never below index 0; `end` must be at
    // least 1. For "a\xC2\xA0" with end 3, i goes from 2 to 1 and stops on the lead byte 0xC2.
    std::size_t i = end - 1;
    while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

// An unsigned 32-bit decimal after trimming: optional "+", then digits only.
std::optional<std::uint32_t> read_u32(std::string_view value) {
    // Trimmed first, so " 42 " and "+42" both read as 42; a minus, inner spaces, a second sign or
    // an empty value give none.
    std::string_view text = trim_white_space(value);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
        // Checked after every digit in 64 bits, so nothing wraps: 4294967295 passes and 4294967296
        // gives none. Leading zeros are allowed at any length.
        if (n > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

enum class Command { Run, Telegram };

class Scan {
public:
    Scan(Command command, const std::vector<std::string>& args) : command_(command), args_(args) {}

    LauncherCommand run() {
        // Index 0 is the command word, so scanning starts at 1; take_option_value may move next_
        // past a value argument.
        for (next_ = 1; next_ < args_.size();) {
            const std::string& arg = args_[next_++];
            std::optional<LauncherCommand> stop = take(arg);
            if (stop) return std::move(*stop);
        }
        return finish();
    }

private:
    std::optional<LauncherCommand> take(const std::string& arg) {
        // A lone "-" is positional, as is everything after "--"; any other argument starting with
        // a dash is an option, so a text that begins with one needs "--" before it.
        bool is_option = !options_ended_ && arg.size() > 1 && arg[0] == '-';
        if (!is_option) {
            // A second positional is refused rather than joined, with a hint to quote the text.
            if (positional_) {
                return usage(std::string(noun()) + " va passato come un solo argomento: mettilo tra virgolette.");
            }
            positional_ = arg;
            return std::nullopt;
        }
        std::string_view name = arg;
        std::optional<std::string_view> inline_value;
        // Only long options take "name=value", split at the first '='. "-y=1" stays whole as a
        // name and ends as an unknown option.
        if (arg.starts_with("--")) {
            if (auto eq = arg.find('='); eq != std::string::npos) {
                name = std::string_view(arg).substr(0, eq);
                inline_value = std::string_view(arg).substr(eq + 1);
            }
        }
        // Options of the other command fall through to the unknown-option error, for example --ask
        // under run or -y under telegram.
        bool run = command_ == Command::Run;
        if (name == "--") {
            options_ended_ = true;
        } else if (name == "-h" || name == "--help") {
            // Help ends the scan at once, whatever later arguments would have produced.
            return LauncherHelp{};
        } else if (name == "--stdin") {
            // Flags may repeat without error; a repeated --max-turns or --timeout keeps its last
            // value, unlike --prompt-file.
            stdin_ = true;
        } else if (run && (name == "-y" || name == "--yes")) {
            yes_ = true;
        } else if (run && name == "--max-turns") {
            auto taken = take_option_value(inline_value);
            if (!taken) return usage(std::string(name) + " richiede un valore.");
            std::string value = std::move(*taken);
            auto n = read_u32(value);
            if (!n) return usage("--max-turns deve essere un numero intero, non «" + value + "».");
            if (*n < 1 || *n > 1000) return usage("--max-turns deve essere fra 1 e 1000.");
            max_turns_ = *n;
        } else if (run && name == "--prompt-file") {
            if (prompt_file_) return usage("--prompt-file indicato più volte.");
            auto taken = take_option_value(inline_value);
            if (!taken) return usage(std::string(name) + " richiede un valore.");
            std::string value = std::move(*taken);
            // A blank path is refused, but an accepted one is stored untrimmed, as typed.
            if (trim_white_space(value).empty()) return usage("--prompt-file richiede un percorso.");
            prompt_file_ = std::move(value);
        } else if (!run && name == "--ask") {
            ask_ = true;
        } else if (!run && name == "--timeout") {
            auto taken = take_option_value(inline_value);
            if (!taken) return usage(std::string(name) + " richiede un valore.");
            std::string value = std::move(*taken);
            auto n = read_u32(value);
            if (!n) return usage("--timeout deve essere un numero intero di secondi, non «" + value + "».");
            if (*n < 1 || *n > 86400) return usage("--timeout deve essere fra 1 e 86400 secondi.");
            timeout_ = *n;
        } else {
            return usage("opzione sconosciuta «" + arg + "».");
        }
        return std::nullopt;
    }

    // The value of a value option: its inline value (even empty), else the next argument
    // whatever it looks like; none when there is no next argument.
    std::optional<std::string> take_option_value(std::optional<std::string_view> inline_value) {
        if (inline_value) return std::string(*inline_value);
        if (next_ >= args_.size()) return std::nullopt;
        return args_[next_++];
    }

    LauncherCommand finish() {
        bool run = command_ == Command::Run;
        // Exactly one source is required: a text given with --stdin counts 2 and gets the "one way
        // only" error.
        int sources = (positional_ ? 1 : 0) + (prompt_file_ ? 1 : 0) + (stdin_ ? 1 : 0);
        if (sources > 1) {
            return usage(run ? "indica il prompt in un solo modo: testo, --prompt-file oppure --stdin."
                             : "indica il testo in un solo modo: argomento oppure --stdin.");
        }
        if (sources == 0) {
            return usage(run ? "manca il prompt: passalo come testo, con --prompt-file o con --stdin."
                             : "manca il testo: passalo come argomento o con --stdin.");
        }
        PromptSource source = positional_    ? PromptSource(PromptText{*positional_})
                              : prompt_file_ ? PromptSource(PromptFile{*prompt_file_})
                                             : PromptSource(PromptStdin{});
        if (run) return LauncherRun{.source = std::move(source), .yes = yes_, .maxTurns = max_turns_.value_or(100)};
        // Checked only after the source checks, so a missing text is reported before --timeout
        // without --ask; 600 applies only when --timeout is absent.
        if (timeout_ && !ask_) return usage("--timeout vale solo con --ask.");
        return LauncherTelegram{.source = std::move(source), .ask = ask_, .timeout = timeout_.value_or(600)};
    }

    const char* noun() const { return command_ == Command::Run ? "il prompt" : "il testo"; }
    static LauncherCommand usage(std::string message) { return LauncherUsageError{std::move(message)}; }

    Command command_;
    // Held by reference, so Scan must not outlive the vector; parse_launcher_args builds one as a
    // temporary and runs it once.
    const std::vector<std::string>& args_;
    std::size_t next_ = 1;
    bool options_ended_ = false;
    std::optional<std::string> positional_;
    std::optional<std::string> prompt_file_;
    bool stdin_ = false, yes_ = false, ask_ = false;
    std::optional<std::uint32_t> max_turns_, timeout_;
};

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        auto [cp, len] = code_point_at(text, 0);
        if (!is_white_space(cp)) break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        std::size_t start = code_point_start_before(text, text.size());
        auto [cp, len] = code_point_at(text, start);
        if (start + len != text.size() || !is_white_space(cp)) break;
        text.remove_suffix(len);
    }
    return text;
}

LauncherCommand parse_launcher_args(const std::vector<std::string>& args) {
    // Help and version are recognised only as the first argument; after run or telegram, "help" is
    // taken as the text.
    if (args.empty()) return LauncherUsageError{kMissingCommand};
    const std::string& first = args[0];
    if (first == "-h" || first == "help" || first == "--help") return LauncherHelp{};
    if (first == "-V" || first == "--version") return LauncherVersion{};
    if (first == "run") return Scan(Command::Run, args).run();
    if (first == "telegram") return Scan(Command::Telegram, args).run();
    return LauncherUsageError{"comando sconosciuto «" + first + "»: usa «pelmora run» o «pelmora telegram»."};
}

}  // namespace pelmora
