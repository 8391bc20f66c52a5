// blr_printer.cpp: vtd__list_blr, walking each verb's operations from the verb
// table.
#include "common/api/blr_printer.h"

#include <cstdio>
#include <string>

#include "common/api/blr_verbs.h"

namespace Kolvane {

namespace {

// Ends a listing: the message is the last line.
struct ListingStopped {
    // Holds the whole error line, which vtd__list_blr hands to report() once the exception has
    // unwound.
    std::string message;
};

// Holds the state of one listing: a read position, the line being put together and that line's
// offset. run() frames the statement, print_verb looks up a verb and run_ops interprets its
// operations, calling print_verb again for nested verbs. The operand printers read bytes with
// take_byte and append text to line_; nothing reaches the routine until end_line. The string is
// borrowed, so it must outlive the object.
class Lister {
public:
    Lister(const uint8_t* blr, size_t length, vtd__blr_print_routine routine, void* argument, int mode)
        : blr_(blr), length_(length), routine_(routine), argument_(argument), mode_(mode) {}

    // Expects version byte, one statement verb and end byte, in that order. Bytes after the end
    // byte are not looked at.
    void run() {
        const int version = take_byte();
        if (version != blr_version4 && version != blr_version5)
            stop("*** blr version " + std::to_string(version) + " is not supported ***");
        line_ = version == blr_version4 ? "blr_version4," : "blr_version5,";
        end_line();
        print_verb(0);
        // Saved before take_byte moves position_, so that the last line carries the offset of the
        // end byte itself.
        const size_t offset = position_;
        const int end = take_byte();
        if (end != blr_eoc)
            stop("*** expected end of command, encounted " + std::to_string(end) + " ***");
        line_offset_ = offset;
        line_ = "blr_eoc";
        end_line();
    }

    // Writes the error line with offset 0.
    void report(const std::string& message) {
        line_ = message;
        line_offset_ = 0;
        emit();
    }

private:
    // Throwing leaves any depth of nested print_verb and run_ops calls at once, so none of them
    // has to pass an error result upwards.
    [[noreturn]] void stop(std::string message) { throw ListingStopped{std::move(message)}; }

    // Gives 0 to 255 as an int, so codes compare as unsigned. The bounds check comes before the
    // read, and position_ stays on the missing byte for the message.
    int take_byte() {
        if (position_ >= length_)
            stop("*** unexpected end of BLR at offset " + std::to_string(position_) + " ***");
        return blr_[position_++];
    }
    // As take_byte, but leaves the byte for the next reader; a choice made on it must still
    // consume it through another call.
    int peek_byte() {
        if (position_ >= length_)
            stop("*** unexpected end of BLR at offset " + std::to_string(position_) + " ***");
        return blr_[position_];
    }

    void emit() {
        if (routine_)
            routine_(argument_, static_cast<QEL_LONG>(line_offset_), line_.c_str());
        else
            std::printf("%4d %s\n", static_cast<int>(line_offset_), line_.c_str());
    }
    // The offset of the following line is fixed here, after the operands were read, so it is that
    // of the next unread byte.
    void end_line() {
        emit();
        line_.clear();
        line_offset_ = position_;
    }
    // The offset is set only when a line begins. A nested verb that continues a line already
    // holding text just adds its blanks, and the line keeps the offset of its first byte.
    void indent(int depth) {
        if (line_.empty())
            line_offset_ = position_;
        line_.append(static_cast<size_t>(depth) * 3, ' ');
    }

    // ---- operands ----
    int print_byte() {
        const int value = take_byte();
        line_ += mode_ ? "chr(" + std::to_string(value) + "), " : std::to_string(value) + ", ";
        return static_cast<int8_t>(value);
    }
    // Low byte first: 44 and 1 print as "44,1, " and give 300, while 255 and 255 give -1. The two
    // bytes are taken in separate statements because their order matters.
    int print_word() {
        const int low = take_byte();
        const int high = take_byte();
        if (mode_)
            line_ += "chr(" + std::to_string(low) + "),chr(" + std::to_string(high) + "), ";
        else
            line_ += std::to_string(low) + "," + std::to_string(high) + ", ";
        return static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
    }
    // Without mode, only letters, digits, '$' and '_' are quoted. A blank or a quote mark prints
    // as its number, so 'A' gives 'A', and a blank gives 32, in the listing.
    void print_character() {
        const int value = take_byte();
        const bool plain = (value >= 'a' && value <= 'z') || (value >= 'A' && value <= 'Z') ||
                           (value >= '0' && value <= '9') || value == '$' || value == '_';
        if (mode_)
            line_ += "chr(" + std::to_string(value) + "),";
        else if (plain)
            line_ += std::string("'") + static_cast<char>(value) + "',";
        else
            line_ += std::to_string(value) + ",";
    }
    void print_characters(int count) {
        for (int i = 0; i < count; ++i)
            print_character();
    }
    // The cast undoes the sign print_byte gave the length, so a name of 200 bytes is read as 200
    // and not as -56.
    void print_counted_name() { print_characters(static_cast<uint8_t>(print_byte())); }

    // A data type; -> the length of a value of it.  In a literal a double
    // is its text: a length word, which is then the count.
    int print_data_type(bool literal) {
        const int code = take_byte();
        const char* name = BLR_data_type_name(code);
        if (!name)
            stop("*** invalid data type ***");
        // The name is checked before any operand is read, as the table's other answers mean
        // nothing for an unknown code. The operands then follow in a fixed order: scale, text
        // type, length.
        line_ += std::string("blr_") + name + ", ";
        // For a literal double holding the text 1.5, the length word is 3, and the characters
        // operation that follows prints three bytes.
        if (literal && code == blr_double)
            return print_word();
        if (BLR_data_type_has_scale(code))
            print_byte();
        int length = 0;
        if (BLR_data_type_has_text_type(code))
            print_word();
        // Taken as unsigned, so a length of 40000 stays 40000 instead of turning negative and
        // printing no characters.
        if (BLR_data_type_has_length(code))
            length = static_cast<uint16_t>(print_word());
        return BLR_data_type_value_length(code, length);
    }

    // The byte indexes names directly, so the names must stand in the order of their codes; the
    // test against blr_full keeps the index inside the array.
    void print_join_type() {
        static const char* const names[] = {"inner", "left", "right", "full"};
        const int value = take_byte();
        if (value > blr_full)
            stop("*** invalid join type ***");
        line_ += std::string("blr_") + names[value] + ", ";
    }

    // -> the condition's type.
    int print_condition() {
        const int type = take_byte();
        switch (type) {
        case blr_vtd_code:
            line_ += "blr_vtd_code, ";
            print_counted_name();
            break;
        case blr_sql_code:
            line_ += "blr_sql_code, ";
            print_word();
            break;
        case blr_exception:
            line_ += "blr_exception, ";
            print_counted_name();
            break;
        case blr_default_code:
            line_ += "blr_default_code, ";
            break;
        case blr_raise:
            line_ += "blr_raise, ";
            break;
        case blr_exception_msg:
            line_ += "blr_exception_msg, ";
            print_counted_name();
            break;
        default:
            stop("*** invalid condition type ***");
        }
        return type;
    }

    void print_relation_reference() {
        const int code = take_byte();
        if (code == blr_relation) {
            line_ += "blr_relation, ";
            print_counted_name();
        } else if (code == blr_rid) {
            line_ += "blr_rid, ";
            print_word();
        } else {
            stop("*** blr_relation or blr_rid must be object of blr_lock_relation, " + std::to_string(code) +
                 " found ***");
        }
    }

    // ---- verbs ----
    void print_verb(int depth) {
        // Nested verbs recurse through run_ops, so this limit bounds the stack a deeply nested
        // string can use. Depth kBlrMaxNesting itself is still accepted.
        if (depth > kBlrMaxNesting)
            stop("*** BLR nested too deeply at offset " + std::to_string(position_) + " ***");
        indent(depth);
        const int code = take_byte();
        // blr_end is handled before the table lookup, as it closes a list and has no operations of
        // its own.
        if (code == blr_end) {
            line_ += "blr_end, ";
            end_line();
            return;
        }
        const BlrVerbInfo* verb = BLR_verb_info(code);
        if (!verb || verb->verb_class == BlrClass::unused)
            stop("*** blr operator " + std::to_string(code) + " is undefined ***");
        line_ += std::string("blr_") + verb->name + ", ";
        run_ops(verb->ops.data(), verb->op_count, depth);
    }

    void run_ops(const BlrPrintOp* ops, int op_count, int depth) {
        // count and condition belong to one verb. Nested verbs run in their own call and cannot
        // disturb them.
        int count = 0;
        int condition = -1;
        for (int i = 0; i < op_count; ++i) {
            switch (ops[i]) {
            case BlrPrintOp::end_line:
                end_line();
                break;
            case BlrPrintOp::verb:
                print_verb(depth + 1);
                break;
            case BlrPrintOp::byte:
                count = print_byte();
                break;
            case BlrPrintOp::word:
                count = print_word();
                break;
            case BlrPrintOp::blank:
                line_ += ' ';
                break;
            case BlrPrintOp::data_type:
                count = print_data_type(false);
                break;
            case BlrPrintOp::literal_type:
                count = print_data_type(true);
                break;
            // The repeating cases count down count itself, so it is 0 afterwards and a later
            // repeating operation prints nothing until another operand sets it again.
            case BlrPrintOp::data_types:
                for (; count > 0; --count) {
                    indent(depth + 1);
                    print_data_type(false);
                    end_line();
                }
                break;
            case BlrPrintOp::characters:
                print_characters(count);
                // print_characters works on a copy, so the count has to be used up by hand here.
                count = 0;
                break;
            case BlrPrintOp::verbs_to_end:
                // The blr_end is left unread; a verb operation after this one prints it. If the
                // string has no blr_end, the checks in peek_byte or take_byte end the loop.
                while (peek_byte() != blr_end)
                    print_verb(depth + 1);
                break;
            case BlrPrintOp::word_verb_pairs:
                for (; count > 0; --count) {
                    indent(depth + 1);
                    print_word();
                    end_line();
                    print_verb(depth + 1);
                }
                break;
            case BlrPrintOp::verbs:
                for (; count > 0; --count)
                    print_verb(depth + 1);
                break;
            case BlrPrintOp::verb_pairs:
                for (; count > 0; --count) {
                    print_verb(depth + 1);
                    print_verb(depth + 1);
                }
                break;
            case BlrPrintOp::new_line:
                indent(depth + 1);
                break;
            case BlrPrintOp::join_type:
                print_join_type();
                break;
            case BlrPrintOp::verbs_indented:
                for (; count > 0; --count)
                    print_verb(depth + 2);
                break;
            case BlrPrintOp::conditions:
                for (; count > 0; --count) {
                    indent(depth + 1);
                    print_condition();
                    end_line();
                }
                break;
            case BlrPrintOp::condition:
                condition = print_condition();
                break;
            case BlrPrintOp::counted_names:
                for (; count > 0; --count) {
                    indent(depth + 1);
                    print_counted_name();
                    end_line();
                }
                break;
            case BlrPrintOp::relation_reference:
                print_relation_reference();
                break;
            // The flag is inverted: 0 says that a statement follows, and any other value that
            // there is none.
            case BlrPrintOp::optional_statement: {
                indent(depth + 1);
                const int flag = print_byte();
                end_line();
                if (flag == 0)
                    print_verb(depth + 1);
                break;
            }
            case BlrPrintOp::for_selection:
                print_for_selection(depth);
                break;
            case BlrPrintOp::abort_message:
                // condition is -1 until a condition operation has run, so this prints nothing
                // unless that operation found blr_exception_msg.
                if (condition == blr_exception_msg)
                    print_verb(depth + 1);
                break;
            }
        }
    }

    // After "blr_for, ": the line ends, an optional stall, then the
    // selection verb or the operands of an rse written without its verb.
    void print_for_selection(int depth) {
        end_line();
        if (peek_byte() == blr_stall)
            print_verb(depth + 1);
        // Looked at again because a stall, if there was one, has been consumed by now.
        const int next = peek_byte();
        if (next == blr_rse || next == blr_singular || next == blr_stream) {
            print_verb(depth + 1);
            return;
        }
        // Operands of an rse without its verb byte: the byte is only printed, since verbs_to_end
        // runs to blr_end whatever the count, and the last verb operation prints that blr_end.
        static constexpr BlrPrintOp inline_rse[] = {BlrPrintOp::byte, BlrPrintOp::end_line, BlrPrintOp::verbs_to_end,
                                                    BlrPrintOp::verb};
        indent(depth + 1);
        // Run at depth + 1, so the parts stand as deep as they would under an rse verb written
        // out.
        run_ops(inline_rse, 4, depth + 1);
    }

    const uint8_t* blr_;
    size_t length_;
    // Offset of the next unread byte; only take_byte moves it, and it never exceeds length_.
    size_t position_ = 0;
    vtd__blr_print_routine routine_;
    void* argument_;
    int mode_;
    std::string line_;
    size_t line_offset_ = 0;
};

}  // namespace

}  // namespace Kolvane

// A null blr counts as length 0, so the first take_byte stops the listing with the error line for
// offset 0. With a null routine the lines go to standard output.
extern "C" int vtd__list_blr(const unsigned char* blr, size_t length, vtd__blr_print_routine routine, void* argument,
                             int mode) {
    Kolvane::Lister lister(blr, blr ? length : 0, routine, argument, mode);
    try {
        lister.run();
    } catch (const Kolvane::ListingStopped& stopped) {
        lister.report(stopped.message);
        return -1;
    }
    return 0;
}
