#include "host/web_data_folders.hpp"

#include <system_error>

#include "base/private_files.hpp"

namespace host {

void make_web_data_folders_private(const std::filesystem::path& data_home,
                                   const std::filesystem::path& cache_home,
                                   const std::string& program) {
  // Only a plain name: never the homes themselves, nor a folder outside them.
  if (program.empty() || program == "." || program == ".." ||
      program.find('/') != std::string::npos)
    return;
  for (const auto& folder : {data_home / program, cache_home / program}) {
    // A folder that cannot be made is left to WebKit, which then says so.
    std::error_code ignored;
    base::make_private_folder(folder, ignored);
    base::make_private(folder);
  }
}

}  // namespace host
