// message_file.cpp: PLACEHOLDER until the message file reader lands.
#include <cstring>

#include "common/message_format.h"
#include "qvapi.h"

// Answers each request without a message file: lookups and opens return -2, formatting yields one
// fixed text, and closing and printing do nothing.
int16_t vtd__find_message(MessageHandle*, uint16_t, uint16_t, uint16_t, char* buffer, uint16_t*) {
    if (buffer)
        buffer[0] = 0;
    return -2;
}
int vtd__open_message_file(MessageHandle** handle, const char*) {
    *handle = nullptr;
    return -2;
}
void vtd__close_message_file(MessageHandle*) {}
int vtd__format_message(MessageHandle*, uint16_t, uint16_t, uint16_t length, char* buffer,
                        const QEL_MSG_ARG*) {
    const char* text = "message file not found";
    Kolvane::MSG_format_text(buffer, length, text, nullptr);
    // Gives -22, the negated length of the whole text, whatever room the buffer has.
    return -static_cast<int>(std::strlen(text));
}
void vtd__print_message(uint16_t, uint16_t, const QEL_MSG_ARG*) {}
