// fuzz_message_file.cpp: the message file is data outside the programs; a
// damaged one must give an error code, never a crash or a read past what the
// file holds.  The input is the whole file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qvapi.h"

namespace {

// The one file each input is written to; removed when the run ends (the
// fuzzer leaves through exit, which runs this object's destructor).
class ScratchFile {
public:
    ScratchFile() {
        char name[] = "/tmp/ko_fuzz_msg_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0)
            std::abort();
        close(fd);
        path_ = name;
    }
    ~ScratchFile() { unlink(path_.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const std::string& scratch_path() {
    static ScratchFile file;
    return file.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = scratch_path();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    MessageHandle* handle = nullptr;
    if (vtd__open_message_file(&handle, path.c_str()) != 0 || !handle)
        return 0;
    // Keys near the ones the file itself names, and a few fixed ones.
    uint16_t facilities[] = {0, 15, 12, static_cast<uint16_t>(size > 20 ? data[20] : 1)};
    uint16_t numbers[] = {0, 1, 159, static_cast<uint16_t>(size > 17 ? data[16] | data[17] << 8 : 2)};
    for (uint16_t facility : facilities) {
        for (uint16_t number : numbers) {
            char text[64];
            uint16_t extra = 0;
            vtd__find_message(handle, facility, number, sizeof text, text, &extra);
            QEL_MSG_ARG args[QEL_MSG_ARGS] = {{QEL_MSG_ARG_TEXT, "a", 0}, {QEL_MSG_ARG_NUMBER, nullptr, 7}};
            vtd__format_message(handle, facility, number, sizeof text, text, args);
        }
    }
    vtd__close_message_file(handle);
    return 0;
}
