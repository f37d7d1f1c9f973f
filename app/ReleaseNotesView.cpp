#include "app/ReleaseNotesView.h"

#include <QTextDocument>

namespace {

// A document that loads no resource: QTextDocument's own fallback would read
// local files named by the HTML.
class NoResourceDocument : public QTextDocument {
 public:
  using QTextDocument::QTextDocument;

 protected:
  QVariant loadResource(int, const QUrl&) override { return {}; }
};

}  // namespace

ReleaseNotesView::ReleaseNotesView(QWidget* parent) : QTextBrowser(parent) {
  auto* document = new NoResourceDocument(this);
  document->setResourceProvider([](const QUrl&) { return QVariant(); });
  setDocument(document);
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setSearchPaths({});
}

QVariant ReleaseNotesView::loadResource(int, const QUrl&) { return {}; }
