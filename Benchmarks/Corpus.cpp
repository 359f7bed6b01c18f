/*
 * Builds a synthetic mailbox in which each message is computed from the corpus options and its
 * index alone. Corpus::raw seeds number streams from the seed and index, draws a kind of mail,
 * lets one builder fill a Draft (subject headers, content type, encoded body), and then sets the
 * trace, address and MIME headers around it. Corpus::messages parses such texts and
 * Corpus::writeMaildir stores them as files, both spreading indexes over threads. The workers
 * share just constant tables, the options and a few atomics, so results do not depend on which
 * thread takes an index. The number and order of random draws shape the text: an extra draw
 * changes what follows in that stream.
 */
#include "Corpus.h"

#include "MIMEParser.h"
#include "Platform/Text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace brevant::bench {

namespace {

// ---- Randomness (splitmix64, seeded per message) ----

class Random {
public:
    // For a fixed seed, adding a constant to the stream number and XORing is one-to-one, so two
    // message indexes never start from the same state. Callers that need a second independent
    // stream for the same index XOR the seed with a constant of their own.
    Random(std::uint64_t seed, std::uint64_t stream)
        : state_(seed * 0x9E3779B97F4A7C15ull ^ (stream + 0x632BE59BD9B4E019ull)) {
        // The first value is thrown away, so callers start with the second one. Removing this call
        // would change every generated message.
        next();
    }
    // The state only ever moves by a fixed odd step, and the shifts and multiplications work on a
    // copy. Unsigned wrap-around is intended, and the state visits all 2^64 values before it
    // repeats.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // [0, n)
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
    // [lo, hi]
    std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
    // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53. The largest
    // result is (2^53 - 1) / 2^53, so 1.0 is never returned; common() relies on that to stay
    // inside its list.
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
    // As unit() is at least 0 and below 1, a chance of 0 never holds and a chance of 1 always
    // does. One value is drawn in either case.
    bool chance(double p) { return unit() < p; }
    // The list must not be empty: below(0) answers 0, which would index past the end. The result
    // is a reference into the list, so it lives no longer than the list does.
    template <class T> const T& pick(const std::vector<T>& items) { return items[below(items.size())]; }
    // Skewed to the front of the list, like word frequencies.
    template <class T> const T& common(const std::vector<T>& items) {
        // Cubing pushes values towards 0. With 80 words, u = 0.5 gives 0.125 * 80 = index 10, so
        // half of all draws land in the first eighth of the list. The order of a word list is
        // therefore its frequency ranking.
        double u = unit();
        return items[static_cast<std::size_t>(u * u * u * static_cast<double>(items.size()))];
    }

private:
    // Changed by every draw, so one Random must not be shared between threads. The code here
    // creates its generators as locals of the call that builds a message.
    std::uint64_t state_;
};

// The word tables are adjacent string literals that the compiler joins into one. Each continued
// line needs its trailing space, or its last word would fuse with the first word of the next line.
std::vector<std::string> splitWords(std::string_view text) {
    return text::splitNonEmpty(text, " ");
}

// ---- Languages ----

struct Language {
    // Tested in two places: "ja" makes sentences run without spaces, and "en" selects a fixed
    // English ending for attachment subjects.
    std::string code;
    std::vector<std::string> words;  // filler words, most common first
    std::vector<std::string> domain; // business words
    std::vector<std::string> greetings;
    std::vector<std::string> closings;
    std::string replyPrefix;
    // Used directly as a snprintf format with one string argument, so it must hold exactly one %s,
    // and a literal percent sign would have to be doubled.
    std::string wrote; // "{name} wrote:" form, "%s" is the name
    // When set, personal mail is sent as ISO-8859-1 in quoted-printable, otherwise as UTF-8 in
    // 8bit. The other kinds of mail do not look at it.
    bool latin1 = false;
};

// Positions matter as well as contents: languageFor() holds indexes 0 to 5, newsletters use 0, 1
// and 2, and notifications and invitations use 0. Add new languages at the end. The table is built
// once on first use, which C++ guards against concurrent callers, and references into it stay
// valid until exit.
const std::vector<Language>& languages() {
    static const std::vector<Language> all = {
        {"en",
         splitWords(
             "the to and of a in is that for it we on with this be are as have at will not you our can "
             "from by or but if so all just about would there next more some what when should could "
             "team week please also need update thanks time still new before after today tomorrow "
             "again think know sure last first good great make sense share plan call"),
         splitWords(
             "budget invoice launch roadmap contract meeting report deadline review design hiring offsite "
             "migration security renewal quote shipment refund payroll kubernetes onboarding marketing "
             "analytics partnership workshop conference audit forecast pricing release customer "
             "proposal schedule slides agenda milestone feedback approval vendor license"),
         {"Hi", "Hello", "Hey", "Dear", "Good morning"},
         {"Best", "Thanks", "Cheers", "Kind regards", "Talk soon"},
         "Re: ",
         "%s wrote:",
         false},
        {"de",
         splitWords(
             "der die das und ist nicht mit für auf den zu im ein eine wir bitte auch noch schon heute "
             "morgen Woche nächste gerne danke wie besprochen Grüße viele anbei kurz Rückmeldung Frage"),
         splitWords("Besprechung Rechnung Angebot Vertrag Termin Bericht Änderung Übersicht Planung Freigabe "
                    "Budget Abrechnung Lieferung Kündigung Prüfung Präsentation Entwurf Größe Zugänge"),
         {"Hallo", "Liebe", "Guten Tag", "Moin"},
         {"Viele Grüße", "Beste Grüße", "Danke und Gruß", "Schöne Grüße"},
         "AW: ",
         "%s schrieb:",
         true},
        {"fr",
         splitWords("le la les et est pas avec pour des une un nous vous merci bien aussi encore aujourd'hui "
                    "demain semaine prochaine comme convenu cordialement ci-joint rapide retour question"),
         splitWords("réunion facture devis contrat rendez-vous rapport échéance budget livraison résiliation "
                    "présentation brouillon validation planning équipe déménagement"),
         {"Bonjour", "Salut", "Chère", "Bonsoir"},
         {"Bien à vous", "Cordialement", "Merci d'avance", "À bientôt"},
         "RE: ",
         "%s a écrit :",
         true},
        {"es",
         splitWords("el la los y es no con para una un nosotros gracias también todavía hoy mañana semana "
                    "próxima como hablamos saludos adjunto rápido respuesta pregunta"),
         splitWords(
             "reunión factura presupuesto contrato cita informe plazo entrega cancelación presentación "
             "borrador aprobación planificación equipo proveedor"),
         {"Hola", "Buenos días", "Estimada", "Qué tal"},
         {"Saludos", "Un abrazo", "Gracias", "Atentamente"},
         "RE: ",
         "%s escribió:",
         false},
        {"ja",
         splitWords(
             "です ます よろしく お願い いたします 本日 明日 来週 確認 ご連絡 ありがとう ございます 件 "
             "について 資料 添付 至急 了解 しました"),
         splitWords("会議 請求書 見積もり 契約 報告書 締め切り 予算 出荷 打ち合わせ 承認 企画 採用 監査"),
         {"お疲れ様です", "こんにちは", "いつもお世話になっております"},
         {"よろしくお願いいたします", "以上です", "ありがとうございます"},
         "Re: ",
         "%s さんは書きました:",
         false},
        {"ru",
         splitWords(
             "и в не на что с по это мы вы пожалуйста спасибо тоже ещё сегодня завтра неделе следующей "
             "как договорились вложение быстро ответ вопрос"),
         splitWords("встреча счёт договор отчёт срок бюджет проект поставка презентация согласование "
                    "планирование команда поставщик"),
         {"Привет", "Здравствуйте", "Добрый день"},
         {"С уважением", "Спасибо", "До связи"},
         "Re: ",
         "%s написал(а):",
         false},
    };
    return all;
}

// Each of the 20 slots is equally likely, so a language's share is its number of slots: twelve for
// index 0 (60%), two each for 1, 2 and 3 (10%), and one each for 4 and 5 (5%). It takes one draw
// from whichever stream is passed, so a thread stream gives a whole thread the same language.
const Language& languageFor(Random& random) {
    // Mostly English, as a typical mailbox.
    static const std::array<std::size_t, 20> weights = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 1, 1, 2, 2, 3, 3, 4, 5};
    return languages()[weights[random.below(weights.size())]];
}

struct Person {
    std::string name;
    std::string address;
};

const std::vector<Person>& people() {
    static const std::vector<Person> all = [] {
        const std::vector<std::pair<std::string, std::string>> names = {
            {"Anna Schmidt", "anna.schmidt"},   {"Jane Doe", "jane.doe"},
            {"Lukas Müller", "lukas.mueller"},  {"Émilie Dubois", "emilie.dubois"},
            {"José García", "jose.garcia"},     {"Yuki Tanaka", "yuki.tanaka"},
            {"Олег Петров", "oleg.petrov"},     {"Priya Patel", "priya.patel"},
            {"Chen Wei", "chen.wei"},           {"Marcus Brown", "marcus.brown"},
            {"Sofia Rossi", "sofia.rossi"},     {"Liam O'Connor", "liam.oconnor"},
            {"Fatima Khan", "fatima.khan"},     {"Noah Williams", "noah.w"},
            {"Mia Johansson", "mia.j"},         {"Kenji Sato", "kenji.sato"},
            {"Olivia Martin", "olivia.m"},      {"Ahmed Hassan", "ahmed.hassan"},
            {"Elena Ivanova", "elena.ivanova"}, {"Tom Becker", "tom.becker"},
            {"Grace Kim", "grace.kim"},         {"Lucas Silva", "lucas.silva"},
            {"Hannah Wagner", "h.wagner"},      {"David Cohen", "david.cohen"},
            {"Isabel Fernández", "isabel.f"},   {"Ravi Kumar", "ravi.kumar"},
            {"Zoe Taylor", "zoe.taylor"},       {"Ming Li", "ming.li"},
            {"Paul Lefèvre", "paul.lefevre"},   {"Sara Nilsson", "sara.nilsson"},
        };
        const std::vector<std::string> domains = {"acme.example",     "globex.example", "initech.example",
                                                  "umbrella.example", "hooli.example",  "vandelay.example",
                                                  "gmail.example",    "web.example"};
        std::vector<Person> out;
        // The eight domains are dealt out in turn and start again after the eighth name, so the
        // names at positions 0 and 8 share a domain. Inserting a name shifts the domains of those
        // after it.
        for (std::size_t i = 0; i < names.size(); ++i)
            out.push_back({names[i].first, names[i].second + "@" + domains[i % domains.size()]});
        return out;
    }();
    return all;
}

const std::vector<std::string>& projects() {
    static const std::vector<std::string> all =
        splitWords("Apollo Nightingale Kestrel Orion Falcon Juniper Atlas "
                   "Bluebird Comet Delta Ember Glacier Horizon Lighthouse");
    return all;
}

struct Newsletter {
    std::string name;
    // Also decides the language: raw() looks for "reisen" and "journal" in this address and uses
    // English when it finds neither.
    std::string address;
    // Placed in the first sentence of the first article, so each issue contains the word at least
    // once whatever else is drawn.
    std::string topic;
};

const std::vector<Newsletter>& newsletters() {
    static const std::vector<Newsletter> all = {
        {"The Morning Brief", "news@brief.example", "markets"},
        {"Dev Weekly", "hello@devweekly.example", "programming"},
        {"Shopwise Deals", "deals@shopwise.example", "sale"},
        {"Reisen & Meer", "newsletter@reisen.example", "Reise"},
        {"Le Journal Tech", "info@journaltech.example", "technologie"},
        {"Product Hunt Digest", "digest@hunt.example", "products"},
        {"Cloud Status", "updates@cloudstatus.example", "incident"},
        {"Fitness Club", "club@fitness.example", "workout"},
    };
    return all;
}

struct Service {
    std::string name;
    std::string address;
    // Each entry is a snprintf format that receives one int, so it may hold one %d and no other
    // conversion.
    std::vector<std::string> subjects; // "%d" is a number
};

const std::vector<Service>& services() {
    static const std::vector<Service> all = {
        {"CodeHub",
         "noreply@codehub.example",
         {"[acme/api] Pull request #%d: fix flaky test", "[acme/web] Build failed on main (#%d)",
          "[acme/api] Issue #%d: crash when exporting report"}},
        {"Parcel Service",
         "no-reply@parcels.example",
         {"Your parcel %d is on its way", "Delivery attempt for shipment %d", "Your order %d has shipped"}},
        {"Bank of Example",
         "alerts@bank.example",
         {"Card payment of %d.00 EUR", "Your statement is ready (%d)", "Security code: %d"}},
        {"Calendar",
         "calendar-notification@calendar.example",
         {"Reminder: standup at 09:%d", "Updated invitation: design review %d"}},
        {"Cloud Billing",
         "billing@cloud.example",
         {"Invoice INV-%d is available", "Payment received for invoice %d", "Your usage report %d"}},
        {"HR Portal", "donotreply@hr.example", {"Your payslip %d is ready", "Leave request %d approved"}},
    };
    return all;
}

// ---- Text pieces ----

std::string capitalized(const std::string& word) {
    // A first byte of 0x80 or more begins a multi-byte UTF-8 character. Changing that byte alone
    // would break the character, so such words stay as written in the table.
    if (word.empty() || static_cast<unsigned char>(word[0]) >= 0x80) return word;
    std::string out = word;
    out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

// Joins 6 to 18 words. A given topic always takes the middle place, count / 2, so with 9 words it
// is the one at index 4; without a topic that place is filled like the others.
std::string sentence(Random& random, const Language& language, const std::string& topic = {}) {
    std::size_t count = random.between(6, 18);
    std::string out;
    // Without spaces a Japanese paragraph is one long word to wrapped(), which breaks only at
    // spaces and so leaves it on a single line.
    bool spaced = language.code != "ja";
    for (std::size_t i = 0; i < count; ++i) {
        std::string word;
        // One roll picks the source of the word, and the limits below are cumulative: 12% business
        // word, 3% project, 2% number, and the remaining 83% filler. The roll is drawn for the
        // topic's place too, although its value is not used there.
        double roll = random.unit();
        if (!topic.empty() && i == count / 2)
            word = topic;
        else if (roll < 0.12)
            word = random.pick(language.domain);
        else if (roll < 0.15)
            word = random.pick(projects());
        else if (roll < 0.17)
            word = std::to_string(random.between(2, 2999));
        else
            word = random.common(language.words);
        if (i == 0) word = capitalized(word);
        if (i > 0 && spaced) out += ' ';
        out += word;
    }
    out += spaced ? "." : "。";
    return out;
}

// Only the first of the 2 to 6 sentences receives the topic. Later ones can still contain it, but
// only by chance.
std::string paragraph(Random& random, const Language& language, const std::string& topic = {}) {
    std::size_t count = random.between(2, 6);
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += language.code == "ja" ? "" : " ";
        out += sentence(random, language, i == 0 ? topic : std::string());
    }
    return out;
}

// Wraps running text at about 72 columns (by bytes, at spaces).
std::string wrapped(const std::string& text) {
    std::string out;
    std::size_t column = 0;
    for (const auto& word : text::split(text, " ")) {
        // The joining space is not counted, so a line can reach 73 bytes: at column 67 a word of 5
        // passes the test (72) and the space adds one more. A word longer than 72 is not cut; it
        // gets a line of its own.
        if (column > 0 && column + word.size() > 72) {
            out += "\r\n";
            column = 0;
        } else if (column > 0) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
    }
    return out;
}

// Adds a carriage return only to line feeds that lack one. Callers join text with plain "\n"
// around paragraphs that wrapped() has already broken with "\r\n", so both forms arrive here and a
// second pass would change nothing.
std::string crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 40);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

std::string encodedWord(const std::string& text) {
    if (text::isASCII(text)) return text;
    // The whole text becomes one encoded word, ASCII parts included, so callers pass the complete
    // subject or name and not single words of it.
    return "=?UTF-8?B?" + text::base64Encode(text) + "?=";
}

std::string mailbox(const std::string& name, const std::string& address) {
    if (name.empty()) return "<" + address + ">";
    if (text::isASCII(name)) {
        // A comma, dot or quote in a display name has meaning in address syntax, so such a name is
        // put in quotes with its inner double quotes escaped. Without them a comma would split one
        // mailbox into two in a To or Cc line.
        if (name.find_first_of(",.'\"") != std::string::npos)
            return "\"" + text::replacingAll(name, "\"", "\\\"") + "\" <" + address + ">";
        return name + " <" + address + ">";
    }
    return encodedWord(name) + " <" + address + ">";
}

// Encodes bytes without regard to their charset, which the caller has to settle first. It accepts
// both "\n" and "\r\n" and writes "\r\n" for either, so its callers need no crlf() pass.
std::string quotedPrintable(std::string_view bytes) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    std::size_t column = 0;
    auto put = [&](std::string_view piece) {
        // A piece is never split, so an escape stays in one line. The limit is 75 because the soft
        // break adds a "=" and quoted-printable allows 76 characters: at column 73 the three
        // characters of "=C3" would make 76, so the line is broken first.
        if (column + piece.size() > 75) {
            out += "=\r\n";
            column = 0;
        }
        out += piece;
        column += piece.size();
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // A real line break passes through and restarts the column count, and the extra ++i below
        // skips its line feed. A carriage return on its own does not match and is escaped as
        // "=0D".
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            out += "\r\n";
            column = 0;
            ++i;
        } else if (c == '\n') {
            out += "\r\n";
            column = 0;
        } else if ((c >= 33 && c <= 126 && c != '=') ||
                   (c == ' ' && i + 1 < bytes.size() && bytes[i + 1] != '\r' && bytes[i + 1] != '\n')) {
            char one[1] = {static_cast<char>(c)};
            put(std::string_view(one, 1));
        } else {
            // Reached by "=", control bytes, bytes from 0x7F up, and a space that ends a line or
            // the text, which could be stripped in transit if left bare. Byte 0xE9 has the halves
            // 14 and 9 and becomes "=E9".
            char three[3] = {'=', hex[c >> 4], hex[c & 15]};
            put(std::string_view(three, 3));
        }
    }
    return out;
}

std::string base64Lines(std::string_view bytes) {
    std::string encoded = text::base64Encode(bytes);
    std::string out;
    // 76 characters of base64 carry 57 bytes. The last line also gets its line break, however
    // short it is, so withAttachments() can put a boundary directly after the result.
    for (std::size_t i = 0; i < encoded.size(); i += 76) {
        out.append(encoded, i, 76);
        out += "\r\n";
    }
    return out;
}

// UTF-8 text as ISO-8859-1 bytes (every character of the Latin languages here fits).
std::string toLatin1(std::string_view utf8) {
    std::string out;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        // decodeUTF8 moves pos past the character it read, which is what brings the loop to its
        // end.
        char32_t cp = text::decodeUTF8(utf8, pos);
        // The first 256 Unicode code points equal the ISO-8859-1 byte values, so "ü" goes from two
        // bytes to the single byte 0xFC. Characters beyond that range become "?".
        out += cp < 256 ? static_cast<char>(cp) : '?';
    }
    return out;
}

// The head counts towards the size, and a head longer than the size is returned whole. Each draw
// supplies eight bytes, lowest first, and what is left of the last draw is dropped: 20 bytes
// without a head take three draws.
std::string randomBytes(Random& random, std::size_t size, std::string_view head) {
    std::string out(head);
    while (out.size() < size) {
        std::uint64_t v = random.next();
        for (int i = 0; i < 8 && out.size() < size; ++i)
            out += static_cast<char>((v >> (i * 8)) & 0xFF);
    }
    return out;
}

std::string trackingLink(Random& random, const std::string& host) {
    // 60 to 180 bytes become 80 to 240 characters. The three base64 characters with a meaning in
    // URLs are then replaced, so the token can stand in a query without escaping.
    std::string token = text::base64Encode(randomBytes(random, random.between(60, 180), ""));
    for (auto& c : token)
        if (c == '+' || c == '/' || c == '=') c = 'x';
    return "https://click." + host + "/ls/click?upn=" + token;
}

// ---- Messages by kind ----

struct Draft {
    // Entries carry no final line break; raw() adds it. From, To and Date do not belong here
    // because raw() writes them itself.
    std::vector<std::string> headers;
    std::string contentType;
    // Has to describe what the builder did to the body, since raw() only copies it into the header
    // and encodes nothing. For multipart bodies it covers the outer message, and parts can state
    // their own.
    std::string transferEncoding;
    std::string body; // already encoded, CRLF lines
};

std::string boundary(Random& random) {
    // The "=_" cannot occur in quoted-printable, where "=" is followed by hex digits or a line
    // end, and base64 has no "_", so encoded parts cannot contain the marker. Because of the "=",
    // the builders have to quote it in Content-Type.
    return "----=_Part_" + std::to_string(random.next() % 1000000000ull);
}

// Takes two streams. What the whole thread has in common comes from `thread`, which the caller has
// already advanced by the same number of draws for each message of the block; wording and lengths
// come from `random` and differ between messages.
Draft personal(Random& random, Random& thread, std::size_t position, const std::string& subjectBase,
               const Person& from, const Person& to, Date date, const Language& language) {
    Draft draft;
    // A name without a space is used whole, since find() then returns npos and substr() takes
    // everything.
    std::string first = from.name.substr(0, from.name.find(' '));
    std::string toFirst = to.name.substr(0, to.name.find(' '));
    std::string text = random.pick(language.greetings) + " " + toFirst + ",\n\n";
    std::size_t paragraphs = random.between(1, 4);
    std::string topic = thread.pick(language.domain);
    for (std::size_t i = 0; i < paragraphs; ++i)
        text += wrapped(paragraph(random, language, i == 0 ? topic : "")) + "\n\n";
    text += random.pick(language.closings) + ",\n" + first + "\n";
    // Any message but the first of its block quotes a predecessor. The quoted text is freshly
    // generated and not that message's real body, so no other message has to be built; the shared
    // topic makes it fit. It is attributed to the recipient, 1 to 30 hours earlier.
    if (position > 0) {
        char wrote[256];
        std::snprintf(wrote, sizeof wrote, language.wrote.c_str(), to.name.c_str());
        text += "\n" +
                formatDate(date.adding(-3600.0 * static_cast<double>(random.between(1, 30))),
                           "EEE, d MMM yyyy 'at' HH:mm", "UTC") +
                ", " + wrote + "\n";
        for (const auto& line : text::lines(wrapped(paragraph(random, language, topic))))
            text += "> " + line + "\n";
        text += ">\n> " + random.pick(language.closings) + "\n";
    }
    if (language.latin1) {
        draft.contentType = "text/plain; charset=ISO-8859-1; format=flowed";
        draft.transferEncoding = "quoted-printable";
        // The charset conversion has to come first: "ü" is then one byte and escapes as "=FC",
        // matching the declared ISO-8859-1. Encoding the UTF-8 text would give "=C3=BC", which
        // reads as two characters.
        draft.body = quotedPrintable(toLatin1(text));
    } else {
        draft.contentType = "text/plain; charset=UTF-8";
        draft.transferEncoding = "8bit";
        draft.body = crlf(text);
    }
    std::string subject = (position > 0 ? language.replyPrefix : std::string()) + subjectBase;
    draft.headers.push_back("Subject: " + encodedWord(subject));
    return draft;
}

Draft newsletter(Random& random, const Newsletter& letter, std::size_t index, const Language& language) {
    Draft draft;
    std::string host = letter.address.substr(letter.address.find('@') + 1);
    // The issue number follows the message index and stays within 100 to 999: index 1234 gives 100
    // + 334 = 434. It repeats every 900 indexes.
    std::string subject = letter.name + " #" + std::to_string(100 + index % 900) + ": " +
                          capitalized(random.pick(language.domain)) + " and " + random.pick(projects());
    draft.headers.push_back("Subject: " + encodedWord(subject));
    draft.headers.push_back("List-Unsubscribe: <https://" + host +
                            "/unsubscribe?u=" + std::to_string(random.next() % 100000000ull) +
                            ">, <mailto:unsubscribe@" + host + ">");
    // Has a meaning only next to List-Unsubscribe with an https link: together they announce that
    // one POST request ends the subscription.
    draft.headers.push_back("List-Unsubscribe-Post: List-Unsubscribe=One-Click");
    draft.headers.push_back("List-Id: " + letter.name + " <list." + host + ">");
    draft.headers.push_back("Precedence: bulk");

    std::string plain;
    std::string html =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>body{font-family:Arial,sans-serif;"
        "color:#222}.card{padding:16px;border:1px solid #ddd;margin:12px 0}a{color:#0a6}</style>"
        "</head><body><table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"><tr><td align=\"center\">"
        "<img src=\"https://" +
        host + "/logo.png\" width=\"120\" alt=\"" + letter.name + "\"><h1>" + subject + "</h1>";
    std::size_t articles = random.between(3, 9);
    // Each article's heading, text and link are drawn once and written to both versions, so the
    // plain and the HTML part say the same. Drawing separately would make them differ.
    for (std::size_t i = 0; i < articles; ++i) {
        std::string heading = capitalized(random.pick(language.domain)) + " " + random.pick(projects());
        std::string body = paragraph(random, language, i == 0 ? letter.topic : std::string());
        std::string link = trackingLink(random, host);
        html += "<div class=\"card\"><h2>" + heading + "</h2><p>" + body + "</p><p><a href=\"" + link +
                "\">Read more &rarr;</a></p></div>";
        plain += heading + "\n\n" + wrapped(body) + "\n\nRead more: " + link + "\n\n";
    }
    html +=
        "<p style=\"font-size:11px;color:#999\">You receive this because you subscribed. <a href=\"https://" +
        host + "/unsubscribe\">Unsubscribe</a></p></td></tr></table></body></html>";
    plain += "Unsubscribe: https://" + host + "/unsubscribe\n";

    std::string mark = boundary(random);
    draft.contentType = "multipart/alternative; boundary=\"" + mark + "\"";
    draft.transferEncoding = "7bit";
    // In multipart/alternative the last part is the preferred one, so HTML follows plain text. The
    // HTML is written without line breaks, and quotedPrintable() folds it and escapes its many "="
    // signs as "=3D".
    draft.body =
        "--" + mark +
        "\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: "
        "quoted-printable\r\n\r\n" +
        quotedPrintable(plain) + "\r\n--" + mark +
        "\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
        quotedPrintable(html) + "\r\n--" + mark + "--\r\n";
    return draft;
}

Draft notification(Random& random, const Service& service) {
    Draft draft;
    char subject[256];
    std::snprintf(subject, sizeof subject, random.pick(service.subjects).c_str(),
                  static_cast<int>(random.between(1000, 99999)));
    draft.headers.push_back("Subject: " + std::string(subject));
    draft.headers.push_back("Auto-Submitted: auto-generated");
    const auto& english = languages()[0];
    // Built before the choice of format, so its paragraph and link use up draws even when the HTML
    // branch is taken. That branch then draws a paragraph and a link of its own.
    std::string text = std::string(subject) + "\n\n" + wrapped(paragraph(random, english)) +
                       "\n\nView it online: " + trackingLink(random, "notify.example") +
                       "\n\nYou are receiving this because of your account settings.\n";
    if (random.chance(0.5)) {
        draft.contentType = "text/plain; charset=UTF-8";
        draft.transferEncoding = "7bit";
        draft.body = crlf(text);
    } else {
        draft.contentType = "text/html; charset=UTF-8";
        draft.transferEncoding = "base64";
        draft.body =
            base64Lines("<html><body><div style=\"max-width:600px\"><h3>" + std::string(subject) +
                        "</h3><p>" + paragraph(random, english) + "</p><a href=\"" +
                        trackingLink(random, "notify.example") + "\">View it online</a></div></body></html>");
    }
    return draft;
}

Draft withAttachments(Random& random, const Person& from, const Language& language) {
    Draft draft;
    // The order matters: a large attachment is picked from the first four entries only, which
    // leaves out the CSV, whose content is a short fixed table whatever size was drawn. The names
    // are snprintf formats for one int.
    static const std::vector<std::pair<std::string, std::string>> kinds = {
        {"application/pdf", "Invoice-%d.pdf"},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "Q%d budget.xlsx"},
        {"image/jpeg", "IMG_%d.jpg"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "Contract draft %d.docx"},
        {"text/csv", "export-%d.csv"},
    };
    std::string topic = random.pick(language.domain);
    // The dash is not ASCII, so encodedWord() encodes this subject in every language, English
    // included.
    std::string subject = capitalized(topic) + " " + random.pick(projects()) + " – " +
                          (language.code == "en" ? "files attached" : random.pick(language.domain));
    draft.headers.push_back("Subject: " + encodedWord(subject));
    std::string mark = boundary(random);
    draft.contentType = "multipart/mixed; boundary=\"" + mark + "\"";
    draft.transferEncoding = "7bit";
    std::string text = random.pick(language.greetings) + ",\n\n" +
                       wrapped(paragraph(random, language, topic)) + "\n\n" + random.pick(language.closings) +
                       ",\n" + from.name + "\n";
    // The sentence before the first boundary is the MIME preamble, which mail readers skip. A
    // parser that showed it as body text would be wrong.
    draft.body = "This is a multi-part message in MIME format.\r\n--" + mark +
                 "\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                 crlf(text) + "\r\n";
    // About one in eight carries a single large file (a scan, a photo, a deck):
    // up to about 490 KB with its base64 lines, so the corpus spans 2 KB to 500 KB.
    bool large = random.chance(0.12);
    std::size_t files = large ? 1 : random.between(1, 3);
    for (std::size_t i = 0; i < files; ++i) {
        const auto& kind = large ? kinds[random.below(4)] : random.pick(kinds);
        char name[128];
        std::snprintf(name, sizeof name, kind.second.c_str(), static_cast<int>(random.between(1, 9999)));
        // Counts raw bytes before base64 adds a third, and includes the PDF signature where there
        // is one. It is drawn for a CSV as well and then not used.
        std::size_t size = large ? random.between(150000, 360000) : random.between(2000, 30000);
        std::string bytes =
            kind.first == "text/csv"
                ? crlf("date,amount,account\n2025-01-0" + std::to_string(random.between(1, 9)) + "," +
                       std::to_string(random.between(10, 9999)) + ",ops\n")
                : randomBytes(random, size, kind.first == "application/pdf" ? "%PDF-1.4\n" : "");
        draft.body += "--" + mark + "\r\nContent-Type: " + kind.first + "; name=\"" + name +
                      "\"\r\nContent-Disposition: attachment; filename=\"" + name +
                      "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64Lines(bytes);
    }
    // The two dashes after the marker close the multipart; without them a reader would expect
    // another part.
    draft.body += "--" + mark + "--\r\n";
    return draft;
}

Draft invitation(Random& random, const Person& from, Date start) {
    Draft draft;
    std::string title =
        capitalized(random.pick(languages()[0].domain)) + " sync – " + random.pick(projects());
    draft.headers.push_back("Subject: Invitation: " + title);
    std::string link = "https://zoom.example/j/" + std::to_string(random.between(100000000, 999999999));
    // The format writes a literal Z, which means UTC in calendar data, so the time zone passed
    // here has to be UTC. The meeting ends 1800 seconds, or 30 minutes, after it starts.
    std::string when = formatDate(start, "yyyyMMdd'T'HHmmss'Z'", "UTC");
    std::string until = formatDate(start.adding(1800), "yyyyMMdd'T'HHmmss'Z'", "UTC");
    std::string ics =
        "BEGIN:VCALENDAR\nPRODID:-//Brevant Bench//EN\nVERSION:2.0\nMETHOD:REQUEST\nBEGIN:VEVENT\n"
        "UID:" +
        std::to_string(random.next()) + "@bench.example\nDTSTART:" + when + "\nDTEND:" + until +
        "\nSUMMARY:" + title + "\nLOCATION:" + link + "\nORGANIZER;CN=" + from.name +
        ":mailto:" + from.address + "\nDESCRIPTION:Join: " + link + "\nEND:VEVENT\nEND:VCALENDAR\n";
    std::string mark = boundary(random);
    draft.contentType = "multipart/alternative; boundary=\"" + mark + "\"";
    draft.transferEncoding = "7bit";
    draft.body = "--" + mark + "\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n" +
                 crlf("You have been invited to " + title + ".\nJoin: " + link + "\n") + "\r\n--" + mark +
                 "\r\nContent-Type: text/calendar; charset=UTF-8; method=REQUEST\r\n\r\n" + crlf(ics) +
                 "\r\n--" + mark + "--\r\n";
    return draft;
}

// The trace and authentication headers that servers add on the way (a few
// Received lines, DKIM and ARC signatures, authentication results): 1.5 to
// 4 KB in real mail, which is why even a short message is a few KB on disk.
// From its own random stream, so the rest of the message does not change.
std::string transportHeaders(std::uint64_t seed, std::size_t index, Date date, const std::string& from) {
    Random random(seed ^ 0x7A5F0ull, index);
    auto token = [&](std::size_t length) {
        // Asks for slightly more bytes than needed, so that resize() only ever cuts; growing the
        // string would fill it with NUL bytes. For length 16: 12 + 3 = 15 bytes give 20
        // characters, cut to 16.
        std::string value = text::base64Encode(randomBytes(random, length * 3 / 4 + 3, ""));
        value.resize(length);
        return value;
    };
    auto folded = [](const std::string& value) {
        std::string out;
        // A line break followed by a tab continues a header, so the tab must stay or the rest
        // would be read as a new header. 344 characters become four lines of 70 and one of 64.
        for (std::size_t i = 0; i < value.size(); i += 70)
            out += (i ? "\r\n\t" : "") + value.substr(i, 70);
        return out;
    };
    std::string domain = "bench.example";
    // Accepts both a bare address and one in angle brackets: the domain ends before the ">" or,
    // without one, at the end of the text. The default above is kept only when there is no "@".
    if (auto at = from.find('@'); at != std::string::npos)
        domain = from.substr(at + 1, from.find('>', at) == std::string::npos ? std::string::npos
                                                                              : from.find('>', at) - at - 1);
    std::string out;
    std::size_t hops = random.between(2, 5);
    for (std::size_t hop = 0; hop < hops; ++hop) {
        // Servers put their line on top, so the first one written has the latest time. With three
        // hops the offsets are 2.4, 1.6 and 0.8 seconds after the message date.
        Date when = date.adding(static_cast<double>(hops - hop) * 0.8);
        out += "Received: from mx" + std::to_string(random.between(1, 40)) + "." + domain + " (mx" +
               std::to_string(random.between(1, 40)) + "." + domain + " [203.0.113." +
               std::to_string(random.between(1, 254)) + "])\r\n\tby mail" + std::to_string(hop + 1) +
               ".example.com with ESMTPS id " + token(16) +
               "\r\n\t(version=TLS1_3 cipher=TLS_AES_256_GCM_SHA384 bits=256/256);\r\n\t" +
               formatDate(when, "EEE, dd MMM yyyy HH:mm:ss Z", "UTC") + "\r\n";
    }
    out += "ARC-Seal: i=1; a=rsa-sha256; t=" + std::to_string(static_cast<long long>(date.unix())) +
           "; cv=none; d=example.com; s=arc-20240605;\r\n\tb=" + folded(token(344)) + "\r\n";
    out += "ARC-Authentication-Results: i=1; mx.example.com; dkim=pass header.i=@" + domain +
           "; spf=pass smtp.mailfrom=" + domain + "; dmarc=pass (p=NONE dis=NONE) header.from=" + domain +
           "\r\n";
    out += "Authentication-Results: mx.example.com; dkim=pass header.i=@" + domain +
           " header.s=selector1; spf=pass (example.com: domain of bounce@" + domain +
           " designates 203.0.113.7 as permitted sender) smtp.mailfrom=" + domain + "\r\n";
    out += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=" + domain +
           "; s=selector1;\r\n\th=from:to:subject:date:message-id:mime-version:content-type;\r\n\tbh=" +
           token(44) + ";\r\n\tb=" + folded(token(344)) + "\r\n";
    if (random.chance(0.5))
        out += "X-Google-DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=1e100.net; s=20230601;\r\n\tb=" +
               folded(token(344)) + "\r\n";
    out += "X-Received: by 2002:a05:6000:" + std::to_string(random.between(100, 999)) + " with SMTP id " +
           token(24) + ";\r\n\t" + formatDate(date, "EEE, dd MMM yyyy HH:mm:ss Z", "UTC") + "\r\n";
    return out;
}

} // namespace

// ---- Corpus ----

Corpus::Corpus(CorpusOptions options) : options_(options) {
    // date() divides the time span by the count, so zero is refused here once, before any message
    // can be asked for.
    if (options_.count == 0) throw std::invalid_argument("a corpus needs at least one message");
}

const CorpusVocabulary& Corpus::vocabulary() {
    static const CorpusVocabulary words = [] {
        CorpusVocabulary v;
        for (const auto& p : people()) {
            v.people.push_back(p.name);
            v.addresses.push_back(p.address);
        }
        v.topics = languages()[0].domain;
        for (const auto& n : newsletters())
            v.newsletters.push_back(n.address);
        // Has to equal the address of `me` in raw(), which is written out separately. If only one
        // were changed, generated mail would no longer be addressed to or sent by the user named
        // here.
        v.userAddress = "me@example.com";
        return v;
    }();
    return words;
}

// Gives each index its own slot of span / count seconds and a random place in the first 90% of it,
// so dates rise with the index. 100 days and 1000 messages give slots of 8640 seconds with less
// than 7776 of jitter. An index from count upwards falls at or after `end`, which makes it newer
// than the whole corpus.
Date Corpus::date(std::size_t index) const {
    double span = options_.spanDays * 86400.0;
    double step = span / static_cast<double>(options_.count);
    // A stream of its own lets date() be called alone, as writeMaildir() does for file names, and
    // still agree with the Date header that raw() writes.
    Random random(options_.seed ^ 0xD47Eull, index);
    double jitter = random.unit() * step * 0.9;
    return options_.end.adding(-span + step * static_cast<double>(index) + jitter);
}

// Any index is accepted, also one past the count, and neighbouring messages need not have been
// built. Repeated calls return the same bytes.
std::string Corpus::raw(std::size_t index) const {
    Random random(options_.seed, index);
    // Consecutive messages in blocks of six may belong to one thread.
    Random thread(options_.seed ^ 0x7EADull, index / 6);
    Date date = this->date(index);
    const auto& me = Person{"Me Myself", "me@example.com"};

    // Drawn from the message's own stream, so the six messages of a block choose their kinds
    // independently and only the personal ones join the thread. The limits are cumulative: 35%
    // personal, 25% newsletters, 25% notifications, 11% with attachments and 4% invitations.
    double roll = random.unit();
    Draft draft;
    std::string from;
    std::vector<std::string> extra;
    if (roll < 0.35) {
        // The draws from `thread` here must be the same in number and order for each position.
        // That is how messages built separately, perhaps on different threads, agree on language,
        // correspondents and subject. Both correspondents can turn out to be the same person.
        const auto& language = languageFor(thread);
        const auto& a = thread.pick(people());
        const auto& b = thread.pick(people());
        std::string subjectBase = capitalized(thread.pick(language.domain)) + " " + thread.pick(projects());
        // Positions 0 to 5 are sent by a, b, the user, b, a and the user again.
        std::size_t position = index % 6;
        // Alternate between the two correspondents and the user.
        const Person& sender = position % 3 == 2 ? me : (position % 2 ? b : a);
        // Compares addresses, not contents. It works because every arm of the choice above is a
        // const Person lvalue, so `sender` refers to `me` itself; an arm of another type would
        // create a copy and the test would fail.
        const Person& receiver = &sender == &me ? a : me;
        draft = personal(random, thread, position, subjectBase, sender, receiver, date, language);
        from = mailbox(sender.name, sender.address);
        extra.push_back("To: " + mailbox(receiver.name, receiver.address));
        if (random.chance(0.3))
            extra.push_back("Cc: " + mailbox(b.name, b.address) + ", " + mailbox(a.name, a.address));
        // Made from the block number and seed alone, so replies can name the same thread without
        // seeing each other. Index 13 is in block 2 at position 1 and therefore refers to thread
        // 2.
        std::string threadID =
            "<thread-" + std::to_string(index / 6) + "." + std::to_string(options_.seed) + "@bench.example>";
        if (position > 0) extra.push_back("In-Reply-To: " + threadID + "\r\nReferences: " + threadID);
    } else if (roll < 0.60) {
        const auto& letter = random.pick(newsletters());
        const auto& language = letter.address.find("reisen") != std::string::npos    ? languages()[1]
                               : letter.address.find("journal") != std::string::npos ? languages()[2]
                                                                                     : languages()[0];
        draft = newsletter(random, letter, index, language);
        from = mailbox(letter.name, letter.address);
        extra.push_back("To: " + me.address);
    } else if (roll < 0.85) {
        const auto& service = random.pick(services());
        draft = notification(random, service);
        from = mailbox(service.name, service.address);
        extra.push_back("To: " + mailbox(me.name, me.address));
    } else if (roll < 0.96) {
        const auto& sender = random.pick(people());
        const auto& language = languageFor(random);
        draft = withAttachments(random, sender, language);
        from = mailbox(sender.name, sender.address);
        extra.push_back("To: " + mailbox(me.name, me.address));
    } else {
        const auto& sender = random.pick(people());
        draft = invitation(random, sender, date.adding(86400.0 * static_cast<double>(random.between(1, 14))));
        from = mailbox(sender.name, sender.address);
        extra.push_back("To: " + mailbox(me.name, me.address));
    }

    // Comes after the builders because it takes the sender's domain from `from`, and goes on top
    // because delivering servers add their headers above the existing ones.
    std::string out = transportHeaders(options_.seed, index, date, from);
    out += "Return-Path: <bounce@bench.example>\r\n";
    out +=
        "Message-ID: <" + std::to_string(index) + "." + std::to_string(options_.seed) + "@bench.example>\r\n";
    out += "Date: " + formatDate(date, "EEE, dd MMM yyyy HH:mm:ss Z", "UTC") + "\r\n";
    out += "From: " + from + "\r\n";
    for (const auto& header : extra)
        out += header + "\r\n";
    for (const auto& header : draft.headers)
        out += header + "\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: " + draft.contentType + "\r\n";
    // The second line break makes the empty line that ends the headers, so this has to stay the
    // last header written.
    out += "Content-Transfer-Encoding: " + draft.transferEncoding + "\r\n\r\n";
    out += draft.body;
    return out;
}

namespace {

// Calls work(i) once for each i below count, in no fixed order, and returns when all calls are
// done. The work must not let an exception out, since one that leaves a std::thread ends the
// process.
template <class Work> void inParallel(std::size_t count, unsigned threads, Work&& work) {
    // hardware_concurrency() may answer 0 when it cannot tell, hence the lower bound of one.
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    // No more threads than items: 3 items on 16 cores start 3. An empty job still starts one,
    // which finds nothing to do.
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(count, 1)));
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            // The atomic increment hands each index to exactly one worker, and whoever finishes
            // early takes the next, so a few large messages do not hold up the rest. Each worker
            // stops at its first number outside the range.
            for (std::size_t i = next++; i < count; i = next++)
                work(i);
        });
    // The workers use the counter and the work by reference, so they have to finish before this
    // function returns.
    for (auto& worker : workers)
        worker.join();
}

} // namespace

std::vector<MailMessage> Corpus::messages(std::size_t first, std::size_t count, const MailAccount& account,
                                          unsigned threads) const {
    // Sized in advance so that each worker fills a slot of its own without a lock, and the result
    // is in index order whichever message finishes first.
    std::vector<MailMessage> out(count);
    FixedClock clock(options_.end);
    inParallel(count, threads, [&](std::size_t i) {
        // The uid is the corpus index plus one, not the place in this batch, so batches join up: a
        // batch starting at 5000 begins with uid 5001.
        out[i] = MIMEParser::message(raw(first + i), account, static_cast<std::int64_t>(first + i + 1), "1",
                                     clock);
    });
    return out;
}

std::uint64_t Corpus::writeMaildir(const std::filesystem::path& folder, unsigned threads) const {
    for (const char* sub : {"cur", "new", "tmp"})
        std::filesystem::create_directories(folder / sub);
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> failed{false};
    inParallel(options_.count, threads, [&](std::size_t i) {
        std::string data = raw(i);
        // The index keeps names apart when two messages fall in the same second. The ending is
        // Maildir's flag field, with S for a message already seen. The same options give the same
        // names, so a second run replaces the files.
        auto name = std::to_string(static_cast<long long>(date(i).unix())) + ".M" + std::to_string(i) + "P" +
                    std::to_string(options_.seed) + ".brevant-bench:2,S";
        std::ofstream out(folder / "cur" / name, std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        // Also catches a file that could not be opened, since writing to a failed stream leaves it
        // failed. The worker only sets the flag and goes on, because throwing here would end the
        // process.
        if (!out) failed = true;
        bytes += data.size();
    });
    // Reached once all workers have ended, so the exception is raised on the caller's thread.
    // Files written by then stay in the folder.
    if (failed) throw std::runtime_error("could not write the Maildir at " + folder.string());
    return bytes;
}

} // namespace brevant::bench
