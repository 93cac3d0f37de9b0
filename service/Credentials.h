#ifndef TOVRA_SERVICE_CREDENTIALS_H
#define TOVRA_SERVICE_CREDENTIALS_H

#include <cstddef>
#include <string>

namespace service {

/// A password the service keeps for its re-logins: locked in memory where
/// the system allows, never copied into a std::string, wiped when replaced
/// or destroyed.
class SecretText {
 public:
  /// Longer passwords fit no login request of any family.
  static constexpr size_t kMaxLength = 255;
  SecretText();
  ~SecretText();
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  const char* c_str() const { return data_; }
  size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  /// Takes length bytes of text (the caller wipes its own copy): false when too long.
  bool Assign(const char* text, size_t length);
  void Swap(SecretText& other);
  void Wipe();

 private:
  char data_[kMaxLength + 1];
  size_t length_ = 0;
};

/// Reads the first line of a password file. Refused, with a message that says
/// how to fix it: a file that is not regular, is a symbolic link, is not owned
/// by this user or root, or that group or others may read or write.
bool ReadPasswordFile(const char* path, SecretText* out, std::string* error);

/// Reads one line from the descriptor (--password-stdin).
bool ReadPasswordStream(int fd, SecretText* out, std::string* error);

/// Where the password comes from, the first that applies: PasswordFile,
/// $CREDENTIALS_DIRECTORY/tovra.password (systemd's LoadCredential=), one
/// line on standard input when password_stdin is set. Never the command line.
enum class PasswordSource { kNone, kFile, kCredential, kStdin };
PasswordSource FindPasswordSource(const std::string& password_file, bool password_stdin,
                                  std::string* path);
/// Reads the password from the source FindPasswordSource chose; for kNone,
/// false and what the user can do.
bool ReadPasswordFrom(PasswordSource source, const std::string& path, SecretText* out,
                      std::string* error);

}  // namespace service

#endif
