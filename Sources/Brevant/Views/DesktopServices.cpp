/*
 * Implements the desktop services on Qt: text goes to the session clipboard, addresses and files
 * go to the desktop's default handler, and a dialog picks where an attachment is saved.
 */
#include "DesktopServices.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QUrl>

namespace brevant::views {

void GuiClipboard::setText(const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(text));
}

bool DesktopOpener::open(const std::string& url) {
    // Strict parsing rejects a malformed address instead of repairing it. An address without a
    // scheme matches none of the three and returns false too.
    QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    QString scheme = address.scheme().toLower();
    if (!address.isValid() || (scheme != "http" && scheme != "https" && scheme != "mailto")) return false;
    return QDesktopServices::openUrl(address);
}

bool DesktopOpener::openFile(const std::string& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

std::function<std::optional<std::filesystem::path>(const std::string&)> savePanel(std::function<QWidget*()> window) {
    // `window` is called each time the panel opens, so the dialog gets the parent that exists
    // then.
    return [window = std::move(window)](const std::string& proposed) -> std::optional<std::filesystem::path> {
        QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        if (folder.isEmpty()) folder = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
        QString chosen = QFileDialog::getSaveFileName(window ? window() : nullptr, "Save Attachment",
                                                      folder + "/" + QString::fromStdString(proposed));
        // A cancelled dialog gives an empty name, passed on as no path.
        if (chosen.isEmpty()) return std::nullopt;
        return std::filesystem::path(chosen.toStdString());
    };
}

} // namespace brevant::views
