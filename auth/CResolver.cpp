// Placeholder until the resolver lands: every look-up fails.
#include "auth/CResolver.h"

CResolver::CResolver() : Message{}, Domain{} {}
CResolver::~CResolver() = default;
int CResolver::Initialize() { return -1; }
int CResolver::GetDomain() { return -1; }
int CResolver::BuildQuery(const char*) { return -1; }
int CResolver::SendQuery(const char*) { return -1; }
int CResolver::RecieveResponse() { return -1; }
int CResolver::ProcessResponse() { return -1; }
int CResolver::ExtractName(char*, int, const unsigned char*) { return -1; }
int CResolver::GetNameSpace(const unsigned char*) { return -1; }
int CResolver::GetPosition(int, int) { return -1; }
int CResolver::GetName(int, int, char*, int) { return -2; }
int CResolver::GetType(int, int) { return -2; }
int CResolver::GetClass(int, int) { return -2; }
int CResolver::GetTTL(int, int) { return -2; }
const unsigned char* CResolver::GetRR(int, int) { return nullptr; }
int CResolver::GetRRLength(int, int) { return -2; }
int CResolver::Resolve(const char* name) { return name ? -2 : -1; }
