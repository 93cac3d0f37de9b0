// The login, logout and status commands.
#include "app/LoginCommands.h"

#include <cstdio>
#include <cstring>

#include "app/Commands.h"
#include "app/Globals.h"
#include "app/KAThread.h"
#include "app/ShellSignals.h"
#include "platform/Console.h"
#include "platform/Secret.h"
#include "util/Text.h"

namespace {

// A user name typed at the prompt: at most 99 characters with its newline.
constexpr size_t kUserBufferSize = 100;
// Room for any password the login request can carry, and more.
constexpr size_t kPasswordBufferSize = 256;

bool session_open = false;

/// Prompts for the user name and reads it into buffer (kUserBufferSize);
/// end of input leaves it empty.
void PromptUser(char* buffer) {
  buffer[0] = '\0';
  printf("Enter Username: ");
  fflush(stdout);
  if (!platform::ReadLine(buffer, kUserBufferSize)) {
    buffer[0] = '\0';
    return;
  }
  size_t n = strlen(buffer);
  if (n > 0 && buffer[n - 1] == '\n') {
    buffer[--n] = '\0';
    if (n > 0 && buffer[n - 1] == '\r') buffer[--n] = '\0';
  } else if (n == kUserBufferSize - 1) {
    // A longer line fills the buffer; the name keeps 98 characters as if the
    // last place held the newline, and the rest of the line stays in the input.
    buffer[--n] = '\0';
  }
}

/// Reads the password without echo into buffer (kPasswordBufferSize); end of
/// input leaves it empty.
void PromptPassword(char* buffer) {
  // The tail of an over-long line is dropped there, never run as a command.
  platform::ReadPassword("Enter Password: ", buffer, kPasswordBufferSize);
}

void PrintOutcome(int result) {
  if (result == 0) printf("\t%s\n", auth->StatusMessage);
  else printf("\t%s (%d)\n", auth->StatusMessage, result);
}

}  // namespace

bool SessionOpen() { return session_open; }

void SplitCredentials(char* arg, char** user, char** password) {
  *user = arg;
  *password = nullptr;
  char* end = arg;
  while (*end != '\0' && !IsBlank(*end)) ++end;
  if (*end == '\0') return;
  *end = '\0';
  char* rest = end + 1;
  while (IsBlank(*rest)) ++rest;
  // Blanks alone after the word give no password (the shell removes them anyway).
  if (*rest != '\0') *password = rest;
}

int DoLogin(char* arg) {
  if (arg == nullptr) return -1;
  char user_buffer[kUserBufferSize];
  char password_buffer[kPasswordBufferSize];
  password_buffer[0] = '\0';
  char* user = nullptr;
  char* password = nullptr;
  SplitCredentials(arg, &user, &password);
  if (*user == '\0') {
    PromptUser(user_buffer);
    user = user_buffer;
  }
  if (password == nullptr && PendingShellSignal() == 0) {
    PromptPassword(password_buffer);
    password = password_buffer;
  }
  // A signal at a prompt ends the command: nothing half-typed is sent.
  if (PendingShellSignal() != 0) {
    WipeSecret(password_buffer, sizeof password_buffer);
    return 0;
  }
  int result = auth->Login(user, password);
  WipeSecret(password_buffer, sizeof password_buffer);
  PrintOutcome(result);
  if (result == 0) session_open = true;
  // A thread that cannot start is not reported.
  if (result == 0) StartKAThreadAndWait();
  return 0;
}

int DoLogout(char* arg) {
  if (arg == nullptr) return -1;
  if (auth->MethodType != CAuthentication::kToshiba) {
    // Gathered as the user would be asked for them; Logout takes neither, so
    // they are dropped afterwards and never stored.
    char user_buffer[kUserBufferSize];
    char password_buffer[kPasswordBufferSize];
    password_buffer[0] = '\0';
    char* user = nullptr;
    char* password = nullptr;
    char* stored = nullptr;
    if (auth->Value("Username", &stored) == 0) user = stored;
    if (auth->Value("Password", &stored) == 0) password = stored;
    if (*arg != '\0') {
      char* given_password = nullptr;
      SplitCredentials(arg, &user, &given_password);
      if (given_password != nullptr) password = given_password;
    }
    if (user == nullptr || *user == '\0') PromptUser(user_buffer);
    if (password == nullptr && PendingShellSignal() == 0) PromptPassword(password_buffer);
    WipeSecret(password_buffer, sizeof password_buffer);
  }
  int result = auth->Logout();
  PrintOutcome(result);
  if (result == 0) session_open = false;
  if (result == 0) auth->Set("KAThread", 0);  // asks a running thread to stop
  return 0;
}

int DoStatus(char*) {
  PrintOutcome(auth->IsLoggedIn());
  return 0;
}
