// Tape drives of the emulated NT machine ("\\.\TapeN"): a [tape N] section puts one there. They
// answer only what SCSI pass-through asks first of a device: INQUIRY and TEST UNIT READY.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emulation/EmulatedPc.h"

namespace Varno {
namespace Emulation {
namespace {

// Turns the configuration sections `tape 0` to `tape 7` into devices that a program can open as
// `Tape0` to `Tape7`. Static objects register the section names, the key check and the opener
// before the program uses them. On an open, the digit of the device name selects the section, and
// its model text is handed to a new device object. That object then serves direct SCSI
// pass-through requests from the model text alone and keeps no state between calls.
const unsigned kMaxTapes = 8;
const DWORD kScsiPassThroughDirect = 0x0004D014;

std::string checkKey(const std::string& key, const std::string&) {
    return key == "model" ? "" : "unknown key '" + key + "' (model)";
}

struct Sections {
    std::vector<std::string> names;
    std::vector<std::unique_ptr<MachineSectionRegistration>> registrations;
    Sections() {
        for (unsigned i = 0; i < kMaxTapes; ++i) names.push_back("tape " + std::to_string(i));
        // Runs after all names are in place, because a growing vector moves its strings and would
        // invalidate pointers from c_str().
        for (const std::string& n : names) registrations.emplace_back(new MachineSectionRegistration(n.c_str(), checkKey));
    }
};
Sections g_sections;

class EmulatedTapeDevice : public IoObject {
public:
    explicit EmulatedTapeDevice(const std::string& model) : model_(model) {}

    DWORD ioControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) override {
        if (code != kScsiPassThroughDirect) return ERROR_INVALID_FUNCTION;
        // SCSI_PASS_THROUGH_DIRECT, with the host's pointer size for the buffer field.
        const unsigned pointer = sizeof(void*);
        // The buffer pointer is aligned to its own size: with 8-byte pointers it sits at 24 and
        // the command at 36, with 4-byte pointers at 20 and 28. The 16 command bytes make the
        // least accepted size 52 or 44.
        const unsigned buffer = (20 + pointer - 1) / pointer * pointer, cdb = buffer + pointer + 4;
        const uint8_t* i = static_cast<const uint8_t*>(in);
        uint8_t* o = static_cast<uint8_t*>(out);
        if (!i || !o || inSize < cdb + 16 || outSize < cdb + 16) return ERROR_INVALID_PARAMETER;
        if (o != i) std::memcpy(o, i, cdb + 16);
        uintptr_t address = 0;
        for (unsigned k = 0; k < pointer; ++k) address |= uintptr_t(i[buffer + k]) << (8 * k);
        uint32_t length = static_cast<uint32_t>(i[12] | i[13] << 8 | i[14] << 16 | uint32_t(i[15]) << 24);
        uint8_t* data = reinterpret_cast<uint8_t*>(address);
        switch (i[cdb]) {
        case 0x00:  // TEST UNIT READY
            o[2] = 0;
            break;
        case 0x12: {  // INQUIRY: a sequential-access device
            // The fifth byte counts the bytes after itself: 36 - 5 = 31.
            uint8_t answer[36] = {0x01, 0x80, 0x05, 0x02, 31};
            std::string text = model_;
            // Pads or cuts the model to the 28 bytes of vendor (8), product (16) and revision (4).
            text.resize(28, ' ');
            std::memcpy(answer + 8, text.data(), 28);
            if (data) std::memcpy(data, answer, length < sizeof answer ? length : sizeof answer);
            o[2] = 0;
            break;
        }
        default:
            // The control call itself still succeeds; the refusal of the command shows in the SCSI
            // status byte.
            o[2] = 0x02;  // check condition
            break;
        }
        *returned = outSize;
        return ERROR_SUCCESS;
    }

private:
    std::string model_;
};

std::shared_ptr<IoObject> openTape(const std::string& name, DWORD, DWORD* error) {
    // A name outside Tape0 to Tape7 returns null with `error` untouched, unlike a well-formed name
    // without a section, which sets it.
    if (name.size() != 5 || !equalsNoCase(name.substr(0, 4), "Tape") || name[4] < '0' ||
        name[4] >= static_cast<char>('0' + kMaxTapes))
        return nullptr;
    const auto& sections = machine().sections;
    auto it = sections.find("tape " + name.substr(4));
    if (!machine().isNt() || it == sections.end()) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    auto model = it->second.find("model");
    return std::make_shared<EmulatedTapeDevice>(model == it->second.end() ? "EMULATED TAPE" : model->second);
}

DeviceRegistration g_tapes(openTape);

}  // namespace
}  // namespace Emulation
}  // namespace Varno
