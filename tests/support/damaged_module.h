// SPDX-License-Identifier: GPL-3.0-or-later
// Sound output modules spoilt as a broken install leaves them: cut short,
// empty, or something other than a file in the module's place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace zv::test {

enum class ModuleDamage { CutTo3000Bytes, CutToHalf, Empty, Fifo, Folder };

struct ModuleDamageCase {
    ModuleDamage damage;
    const char* name;
    const char* said;  // what the refusal says of it, in parentheses
};

inline const std::vector<ModuleDamageCase>& moduleDamageCases()
{
    static const std::vector<ModuleDamageCase> cases = {
        {ModuleDamage::CutTo3000Bytes, "cut to 3000 bytes", "3000 bytes, cut short"},
        {ModuleDamage::CutToHalf, "cut to half", " bytes, cut short"},
        {ModuleDamage::Empty, "empty", "only 0 bytes"},
        {ModuleDamage::Fifo, "a FIFO", "not a regular file"},
        {ModuleDamage::Folder, "a folder", "not a regular file"},
    };
    return cases;
}

// Puts `damage` at `target`, made from the whole module `source`; what went
// wrong, or "" when it is in place.
inline std::string makeDamagedModule(const std::filesystem::path& source, const std::filesystem::path& target,
                                     ModuleDamage damage)
{
    std::filesystem::create_directories(target.parent_path());
    std::ifstream in(source, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() < 6000)
        return "the module " + source.string() + " is missing or too small to spoil";
    switch (damage) {
    case ModuleDamage::CutTo3000Bytes: bytes.resize(3000); break;
    case ModuleDamage::CutToHalf: bytes.resize(bytes.size() / 2); break;
    case ModuleDamage::Empty: bytes.clear(); break;
    case ModuleDamage::Fifo: return ::mkfifo(target.c_str(), 0644) == 0 ? "" : "mkfifo " + target.string();
    case ModuleDamage::Folder:
        return std::filesystem::create_directory(target) ? "" : "cannot make the folder " + target.string();
    }
    std::ofstream out(target, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return out.good() ? "" : "cannot write " + target.string();
}

}  // namespace zv::test
