#include "RuntimeFolder.h"

#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <vector>
#endif

#ifdef _WIN32
QString ChoosePrivateRuntimeFolder() { return {}; }
#else

namespace {

// As Qt names it: the user's name, the number where the user has none.
QString UserName() {
  const uid_t uid = ::geteuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && *found->pw_name != '\0') {
    return QFile::decodeName(found->pw_name);
  }
  return QString::number(uid);
}

}  // namespace

QString ChoosePrivateRuntimeFolder() {
  if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) return {};
  const QString folder = QDir::tempPath() + QStringLiteral("/runtime-") + UserName();
  const QByteArray path = QFile::encodeName(folder);
  if (::mkdir(path.constData(), S_IRWXU) != 0 && errno != EEXIST) return {};
  // Checked and mended through the folder itself, never through a link put in its place; in a
  // sticky temp folder no one else can replace it afterwards.
  const int fd =
      ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat seen {};
  const bool ours = ::fstat(fd, &seen) == 0 && S_ISDIR(seen.st_mode) &&
                    seen.st_uid == ::geteuid() &&
                    ((seen.st_mode & 07777) == S_IRWXU || ::fchmod(fd, S_IRWXU) == 0);
  ::close(fd);
  if (!ours) return {};
  qputenv("XDG_RUNTIME_DIR", path);
  return folder;
}

#endif
