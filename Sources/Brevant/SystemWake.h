#pragma once

// The machine's wake from sleep, as a platform service the model is given.

#include <QObject>

#include <functional>
#include <vector>

namespace brevant {

class SystemWake {
public:
    virtual ~SystemWake() = default;
    // `woke` is called on the main thread each time the machine wakes up.
    virtual void observe(std::function<void()> woke) = 0;
};

// logind's PrepareForSleep(false) on the system bus. Without a system bus (or
// without logind) nothing is ever reported.
class LogindWake final : public QObject, public SystemWake {
    Q_OBJECT

public:
    // `busAddress` empty: the system bus; otherwise the bus at that address
    // (a private bus of the tests).
    explicit LogindWake(const QString& busAddress = {}, QObject* parent = nullptr);
    ~LogindWake() override;

    void observe(std::function<void()> woke) override;
    // True once the signal is subscribed on a connected bus.
    bool isListening() const { return listening_; }

private Q_SLOTS:
    void prepareForSleep(bool sleeping);

private:
    QString connectionName_;
    bool listening_ = false;
    std::vector<std::function<void()>> observers_;
};

} // namespace brevant
