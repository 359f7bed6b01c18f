#pragma once

// The browser sign-in to the hosted service: the sign-in page opens in the
// user's default browser, and the service's redirect to "brevant://oauth?…"
// comes back as a new start of the app with that address as its argument
// (the app's .desktop file registers the scheme). That start hands the
// address to the running app over a local socket that only the user can
// reach, and exits.

#include "Notifier.h"
#include "Timing.h"

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace brevant {

// Where the running app listens for sign-in callbacks: a socket in the
// user's runtime folder, else in the temporary folder with the user's id.
QString signInServerName(const QString& appIdentifier);

// What a start of the app did with its arguments.
enum class HandOver {
    none,        // no callback address among them: start normally
    handedOver,  // the running app took it: exit
    nobodyWaits, // nobody listens (or not as this user): exit, there is no sign-in to finish
};

// Looks for a callback address of the scheme among the arguments (the program
// first) and hands it to the app listening on `serverName`. Blocking, for the
// app's entry before the event loop runs, or for another thread.
HandOver handOverSignInCallback(const QStringList& arguments, const QString& serverName,
                                std::string_view scheme = "brevant", int timeoutMs = 5000);

// Receives callback addresses on a user-only local socket while it exists.
class SignInReceiver final : public QObject {
    Q_OBJECT

public:
    SignInReceiver(QString serverName, std::string scheme, QObject* parent = nullptr);
    ~SignInReceiver() override;

    // Starts listening, replacing a socket file that nobody answers on. False
    // when another running app answers there or the socket cannot be made.
    bool listen();
    // The next callback address; throws Cancelled when `stop` is requested first.
    QCoro::Task<std::string> next(std::stop_token stop);

private:
    void accept();

    QString serverName_;
    std::string scheme_;
    QLocalServer server_;
    std::vector<std::string> received_;
    std::vector<std::shared_ptr<Wakeup>> waiting_;
};

namespace WebSignIn {

// Opens the sign-in page `url` in the browser and returns the address the
// service redirected to, whose scheme is `callbackScheme`. Fails with
// "Couldn’t open the Veltro sign-in window." when the browser or the
// receiving socket cannot be started, "Veltro sign-in was cancelled." when
// the user cancelled on the sign-in page; throws Cancelled when `stop` is
// requested while it waits (the wait never outlives the caller).
QCoro::Task<std::string> start(std::string url, std::string callbackScheme, URLOpener& opener,
                               QString serverName, std::stop_token stop);

} // namespace WebSignIn

} // namespace brevant
