// The release-notes view of the update window: rich text only.
#pragma once

#include <QTextBrowser>

// Shows HTML as rich text and nothing more: no image, style sheet or other
// resource is loaded from anywhere (network, local files or data: addresses),
// and links are not followed inside the view (anchorClicked still reports
// them). The network manager fills it.
class ReleaseNotesView : public QTextBrowser {
  Q_OBJECT

 public:
  explicit ReleaseNotesView(QWidget* parent = nullptr);

  QVariant loadResource(int type, const QUrl& name) override;
};
