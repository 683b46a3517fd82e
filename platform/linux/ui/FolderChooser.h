#pragma once
// Asks the user for a folder: through the desktop portal's file chooser
// (org.freedesktop.portal.FileChooser, which shows the desktop's own dialog,
// also in a sandbox) where a portal answers, otherwise with Qt's folder
// dialog. `choose` resolves with the folder, or with none when the user
// declined; `current` is where the chooser starts.
//
// Called on the interface thread; the answer comes back there.
#include <QObject>
#include <QPointer>
#include <filesystem>
#include <functional>
#include <optional>

class QWidget;
class QDBusMessage;

namespace kv {

class FolderChooser final : public QObject {
  Q_OBJECT
 public:
  using Answer = std::function<void(std::optional<std::filesystem::path>)>;

  explicit FolderChooser(QObject* parent = nullptr);

  // Starts a choice; `answer` is called once. `parent` is the window the
  // chooser belongs to (may be null). `title` heads the dialog.
  void choose(const QString& title, std::optional<std::filesystem::path> current, QWidget* parent, Answer answer);

  // The folder a portal answer names: the first "file://" address among
  // `uris`, decoded; none for anything else.
  static std::optional<std::filesystem::path> folderFromUris(const QStringList& uris);

 private Q_SLOTS:
  void portalResponse(uint response, const QVariantMap& results);

 private:
  bool askPortal(const QString& title, const std::optional<std::filesystem::path>& current, QWidget* parent);
  void askDialog(const QString& title, const std::optional<std::filesystem::path>& current, QWidget* parent);
  void answer(std::optional<std::filesystem::path> folder);

  Answer pending_;
  QString requestPath_;
  unsigned serial_ = 0;
};

}  // namespace kv
