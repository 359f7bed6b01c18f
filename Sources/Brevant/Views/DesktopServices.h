#pragma once

// The desktop services the model is given by the running app: the clipboard
// of the desktop session, the URL opener (http, https and mailto only,
// through the desktop's default handler) and the modal save panel.

#include "Notifier.h"

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace brevant::views {

class GuiClipboard final : public Clipboard {
public:
    void setText(const std::string& text) override;
};

class DesktopOpener final : public URLOpener {
public:
    bool open(const std::string& url) override;
    // Only the app's own files come here: any local file is handed on.
    bool openFile(const std::string& path) override;
};

// The save panel: a modal file dialog over `window` (which may be gone),
// proposing the name in the user's Downloads folder.
std::function<std::optional<std::filesystem::path>(const std::string&)> savePanel(std::function<QWidget*()> window);

} // namespace brevant::views
