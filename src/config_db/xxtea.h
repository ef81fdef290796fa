// XXTEA (Corrected Block TEA) in the common byte-array convention, in Base64: the form
// in which enciphered rows of the configuration table keep their json_data.
#pragma once

#include <string>
#include <string_view>

namespace config_db {

// Enciphers with the byte length appended as a last word. The key is the text up to its
// first NUL, cut or zero-padded to 16 bytes. Empty data gives an empty result.
std::string XxteaEncrypt(std::string_view data, std::string_view key);
// Empty when the length word does not fit the data (wrong key or damaged text).
std::string XxteaDecrypt(std::string_view data, std::string_view key);

// json_data as stored when encrypt is set, and back (empty text on any failure).
std::string EncipherText(std::string_view plain, std::string_view key);
std::string DecipherText(std::string_view stored, std::string_view key);

}  // namespace config_db
