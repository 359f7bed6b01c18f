/*
 * Sends one message by running curl as a child process. send() checks account, password and draft
 * first, then writes the message into a fresh private folder and passes its path to request(),
 * which builds curl's standard input with configuration() and its command line with arguments(). A
 * nonzero exit status becomes a BrevantError through failureMessage(). The folder object lives in
 * send() until request() returns or throws, because curl reads the file during the transfer.
 * removeLeftoverSendFolders() handles folders whose process ended before that cleanup could run.
 */
#include "MailTransport/SMTP.h"

#include "MailPassword.h"
#include "MailTransport/OutgoingMessage.h"
#include "Platform/Error.h"
#include "Platform/Text.h"
#include "Platform/UUID.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace brevant::SMTP {

namespace {

constexpr std::string_view kSendFolderPrefix = "brevant-send-";

// Callers pass errno as an argument, so it is read before building the text can change it.
[[noreturn]] void fileFailure(int code) {
    throw BrevantError(std::string("The message could not be written to a temporary file: ") +
                       std::strerror(code) + ".");
}

// The private folder of one send; removed with its file however the send ends.
class SendFolder {
public:
    explicit SendFolder(const std::string& parent) {
        path_ = parent + "/" + std::string(kSendFolderPrefix) + UUID::random().string();
        // mkdir fails when the name already exists, even as a link, so the folder is certain to be
        // new.
        if (::mkdir(path_.c_str(), 0700) != 0) fileFailure(errno);
        created_ = true;
        // The process umask can strip bits from the mode given to mkdir; this sets it exactly.
        if (::chmod(path_.c_str(), 0700) != 0) fileFailure(errno);
    }
    ~SendFolder() {
        if (!created_) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    SendFolder(const SendFolder&) = delete;
    SendFolder& operator=(const SendFolder&) = delete;

    // Writes the file only the user can read and write.
    std::string write(const std::string& name, std::string_view contents) const {
        std::string file = path_ + "/" + name;
        // O_EXCL refuses an existing file, and O_CLOEXEC keeps the descriptor from being inherited
        // by programs started meanwhile, curl included.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) fileFailure(errno);
        std::size_t done = 0;
        // One write may take just part of the data, so the loop continues from `done`; a call
        // interrupted by a signal is repeated.
        while (done < contents.size()) {
            ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Saved first, because close() may overwrite errno.
                int code = errno;
                ::close(fd);
                fileFailure(code);
            }
            done += static_cast<std::size_t>(n);
        }
        // Some file systems report a failed write only at close, so its result counts too.
        if (::close(fd) != 0) fileFailure(errno);
        if (::chmod(file.c_str(), 0600) != 0) fileFailure(errno);
        return file;
    }

private:
    std::string path_;
    bool created_ = false;
};

} // namespace

void removeLeftoverSendFolders(const std::string& folder, double olderThan) {
    namespace fs = std::filesystem;
    std::error_code error;
    const auto now = ::time(nullptr);
    // With the error code passed in, a folder that cannot be opened gives no entries instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(kSendFolderPrefix)) continue;
        auto id = UUID::parse(std::string_view(name).substr(kSendFolderPrefix.size()));
        // Parsing alone might accept other spellings of an id, so the name must also equal the one
        // the parsed id would produce.
        if (!id || name != std::string(kSendFolderPrefix) + id->string()) continue;
        struct stat info {};
        // lstat describes a link itself and not its target, so a link to a folder fails the
        // directory test.
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
            continue;
        // The comparison keeps the exact limit: with `olderThan` at 3600, an age of 3600 stays and
        // 3601 goes. A time in the future gives a negative age and stays as well.
        if (static_cast<double>(now - info.st_mtime) <= olderThan) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

std::string temporaryDirectory() {
    if (const char* folder = std::getenv("TMPDIR"); folder && *folder) {
        std::string path = folder;
        // Callers add their own "/", so "/var/tmp//" becomes "/var/tmp"; a lone "/" is kept. An
        // empty TMPDIR counts as unset.
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        return path;
    }
    return "/tmp";
}

void checkDraft(std::string_view recipient, std::string_view subject, std::string_view body) {
    // An empty subject passes, and so does a body of blanks.
    if (!MailAccount::validEmail(recipient) || text::containsLineBreak(subject) || body.empty())
        throw BrevantError(std::string(Messages::kInvalidDraft));
}

std::string serverURL(const MailAccount& account) {
    // With "smtp" the connection starts in plain text; --ssl-reqd in arguments() makes curl give
    // up unless it can be upgraded to TLS.
    return std::string(account.smtpSecurity == MailSecurity::tls ? "smtps" : "smtp") + "://" +
           account.smtpHost + ":" + std::to_string(account.smtpPort);
}

std::string quoted(std::string_view value) {
    // A raw quote would end the value early and a raw line break would start a new option line.
    // For example, a"b\c is written as "a\"b\\c".
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
    return out + "\"";
}

Authorities authorities(const std::optional<std::string>& certificate) {
    return trust::authorities(certificate);
}

std::string configuration(std::string_view url, std::string_view user, std::string_view password,
                          const Authorities& trusted) {
    // Qualified because for a std::string argument, lookup could also find std::quoted and prefer
    // it.
    std::string out = "url = " + SMTP::quoted(url) + "\n";
    // curl splits this at the first colon, so a password may contain colons but a user name may
    // not; request() checks that beforehand.
    out += "user = " + SMTP::quoted(std::string(user) + ":" + std::string(password)) + "\n";
    if (trusted.file) out += "cacert = " + SMTP::quoted(*trusted.file) + "\n";
    if (trusted.folder) out += "capath = " + SMTP::quoted(*trusted.folder) + "\n";
    return out;
}

std::vector<std::string> arguments(double timeout, const std::vector<std::string>& options) {
    // Infinity and NaN are caught before the cast, where they would be undefined behavior.
    // Fractions are cut off, so 45.9 gives 45.
    const long long seconds = std::isfinite(timeout) && timeout > 0 ? static_cast<long long>(timeout) : 0;
    // --disable works only as the first argument; it keeps curl from reading the user's own
    // curlrc. "--config -" takes the configuration from standard input. The "=" before the
    // protocol list replaces curl's default set, so other schemes are refused.
    std::vector<std::string> out = {"--disable",
                                    "--config",
                                    "-",
                                    "--silent",
                                    "--show-error",
                                    "--fail",
                                    "--connect-timeout",
                                    "15",
                                    "--max-time",
                                    std::to_string(seconds),
                                    "--ssl-reqd",
                                    "--proto",
                                    "=imaps,imap,smtps,smtp"};
    out.insert(out.end(), options.begin(), options.end());
    return out;
}

std::string failureMessage(int status, std::string_view error, std::string_view password) {
    // curl exits with 60 when it cannot verify the server's certificate and with 67 when the login
    // is denied; both get a fixed sentence without any of curl's own text.
    if (status == 60) return std::string(Messages::kUntrusted);
    if (status == 67) return std::string(Messages::kLoginRejected);
    // Made valid text before redacting, so that no replacement character the
    // conversion adds can spell out a password afterwards.
    std::string cleaned = text::lossyUTF8(error);
    if (!password.empty()) {
        cleaned = text::replacingAll(cleaned, password, "[redacted]");
        // The form the password takes inside the configuration text, should a
        // tool ever echo it.
        std::string inConfiguration = SMTP::quoted(password);
        // Drops the enclosing quotes, leaving the escaped form: the password a"b is also searched
        // for as a\"b.
        inConfiguration = inConfiguration.substr(1, inConfiguration.size() - 2);
        if (inConfiguration != password) cleaned = text::replacingAll(cleaned, inConfiguration, "[redacted]");
    }
    // Shortened after redacting, since a cut through the password would leave a part that no
    // longer matches.
    return "Mail connection failed (" + std::to_string(status) + "). " + text::prefixCharacters(cleaned, 500);
}

ProcessResult request(const Delivery& delivery, std::string_view url, std::string_view user,
                      std::string_view password, const std::vector<std::string>& options, double timeout,
                      std::stop_token stop) {
    if (text::containsLineBreak(user) || user.find(':') != std::string_view::npos)
        throw BrevantError(std::string(Messages::kInvalidUser));
    const std::string input = configuration(url, user, password, authorities(delivery.certificate));
    ProcessRunner& runner = delivery.runner ? *delivery.runner : ProcessRunner::shared();
    // The process limit is five seconds beyond curl's own, 50 against 45 by default, so curl
    // normally times out first and can report why.
    ProcessResult result = runner.run(delivery.curl, arguments(timeout, options), input, std::nullopt,
                                      timeout + kProcessExtra, {}, std::move(stop));
    if (result.status == 0) return result;
    throw BrevantError(failureMessage(result.status, result.error, password));
}

void send(const Delivery& delivery, const MailAccount& account, std::string_view password,
          std::string_view recipient, std::string_view subject, std::string_view body, std::stop_token stop) {
    account.validate();
    // The prepared form is what curl receives, so it is also the one that request() redacts.
    const std::string prepared = MailPassword::prepare(password, account.smtpHost);
    checkDraft(recipient, subject, body);

    // Created after the checks, so a rejected draft never reaches the disk.
    SendFolder folder(delivery.temporaryFolder.empty() ? temporaryDirectory() : delivery.temporaryFolder);
    const std::string file =
        folder.write("message.eml", OutgoingMessage::make(account.email, recipient, subject, body));
    request(delivery, serverURL(account), account.smtpUser, prepared,
            {"--mail-from", account.email, "--mail-rcpt", std::string(recipient), "--upload-file", file},
            delivery.timeout, std::move(stop));
}

} // namespace brevant::SMTP
