// File names between the back end (std::string, the bytes the system uses)
// and Qt (QString): QFile's encoding both ways, for every path that crosses.
#pragma once

#include <QFile>
#include <QString>
#include <string>

inline QString QtPath(const std::string& path) {
  return QFile::decodeName(QByteArray(path.data(), qsizetype(path.size())));
}

inline std::string LocalPath(const QString& path) { return QFile::encodeName(path).toStdString(); }
