// status_texts: where the texts of a status vector live once the call that
// posted them has returned: a store per connection or per thread, so no
// other thread's error overwrites texts a caller is still reading.
#pragma once

#include <cstddef>

#include "qvapi.h"

namespace Kolvane {

// A fixed buffer that holds the texts of the one vector last saved into it.
class RemoteStatusTexts {
public:
    static constexpr size_t kCapacity = 2048;

    // Copies the texts of the vector's kind 2, 3 and 5 arguments into the
    // store and points the vector at the copies.  The texts of a vector
    // saved earlier into the same store are overwritten.  A text that does
    // not fit in what is left is cut there (a kind-3 length is shortened to
    // match); every copy of kind 2 and 5 ends with a NUL inside the store.
    // The walk stops at the terminator or after QEL_STATUS_LENGTH words.
    void save(QEL_STATUS* vector);

private:
    char texts_[kCapacity] = {};
};

// The calling thread's store (REMOTE_save_status_strings in
// remote_objects.h picks a connection's store or this one).
RemoteStatusTexts& REMOTE_thread_status_texts();

}  // namespace Kolvane
