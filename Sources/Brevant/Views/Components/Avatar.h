#pragma once

// A person's initials in a tinted circle. The tint depends only on the
// e-mail address (the sum of its UTF-8 bytes picks one of four colours), so
// a person keeps their colour from run to run.

#include <QColor>
#include <QWidget>

#include <string>

namespace brevant {
struct Person;
}

namespace brevant::views {

class Avatar final : public QWidget {
    Q_OBJECT

public:
    Avatar(const Person& person, double size, QWidget* parent = nullptr);
    void setPerson(const Person& person);
    static QColor tint(const std::string& email);
    QColor tint() const { return tint(email_); }
    QString initials() const { return initials_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string email_;
    std::string name_;
    QString initials_;
    double size_;
};

} // namespace brevant::views
