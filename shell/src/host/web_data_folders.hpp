#pragma once
// WebKit keeps its own storage and cache (local storage, its HTTP cache, the
// signed media addresses in them) in folders named after the program, beside
// the shell's data folder: they are the account's alone, as that folder is.
#include <filesystem>
#include <string>

namespace host {

// `{data_home}/{program}` and `{cache_home}/{program}`, the folders WebKit's
// default website data manager uses, made 0700 where missing (their missing
// parents as the system makes them), and everything in them an earlier start
// left open to other accounts taken back. WebKit then creates its files under
// folders nobody else can enter.
void make_web_data_folders_private(const std::filesystem::path& data_home,
                                   const std::filesystem::path& cache_home,
                                   const std::string& program);

}  // namespace host
