#pragma once
// Shared by config get and config set: a key of the command line and the entry (computer, job, mail list
// entry) that a numbered key names.

#include <cstddef>
#include <string>

struct TResolvedKey;
class TEMail;
class TSettings;

// The password is never shown, not even enciphered: only whether there is one.
inline constexpr char kPasswordSet[] = "(gesetzt, wird nicht angezeigt)";
inline constexpr char kPasswordUnset[] = "(nicht gesetzt)";

// The key Text names, or an error line and false.
bool ResolveArgument(const std::string& Text, TResolvedKey& Key);

// The count key of a numbered mail list ("Recipient": "RecipientsCount"), and the list's length.
std::string ListCountKey(const std::string& Name);
size_t ListSize(const TEMail& Mail, const std::string& Name);

// Empty when the numbered entry the key names is there (with MayAppend, a list entry may also be the
// next one); otherwise why not.
std::string MissingEntry(const TSettings& Settings, const TResolvedKey& Key, bool MayAppend);
