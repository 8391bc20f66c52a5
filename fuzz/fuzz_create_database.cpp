// fuzz_create_database.cpp: CREATE DATABASE texts through the pre-parser's
// lexer and clauses: whatever the text, the parameter block it answers
// stays within its room and every item's length is what follows it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "qvapi.h"
#include "sql/statements/create_database.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CONF_set_file_optional(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > UINT16_MAX)
        return 0;
    // Exact size: no slack after the text to over-read into.
    const std::vector<char> text(data, data + size);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    std::string file;
    std::string block;
    bool consumed = false;
    const Kolvane::SqlCreateDatabase answer = Kolvane::DSQL_create_database_block(
        status, static_cast<uint16_t>(size), text.data(), 3, &file, &block, &consumed);
    if (answer != Kolvane::SqlCreateDatabase::handled || status[1] != 0)
        return 0;
    if (block.size() > Kolvane::kCreateDatabaseBlockSize || block.empty() || block[0] != qel_dpb_version1)
        std::abort();
    for (size_t at = 1; at < block.size();) {
        if (at + 2 > block.size())
            std::abort();
        at += 2 + static_cast<unsigned char>(block[at + 1]);
        if (at > block.size())
            std::abort();
    }
    return 0;
}
