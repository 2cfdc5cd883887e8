// asn1_peer --samples          prints "name type hex" for every sample we encode
// asn1_peer                    reads "type hex" lines; prints our re-encoding as hex, or
//                              "ERR <code>" when our decoder refuses the input
#include <iostream>
#include <sstream>
#include <string>

#include "samples.h"

int main(int argc, char **argv) {
    if (argc > 1 && std::string(argv[1]) == "--samples") {
        for (const auto &s : riv5test::all_samples())
            std::cout << s.name << " " << s.type << " " << riv5test::to_hex(s.der) << "\n";
        return 0;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string type, hex;
        in >> type >> hex;
        std::vector<uint8_t> out;
        riv5_error_code ret = riv5test::reencode(type, riv5test::from_hex(hex), out);
        if (ret)
            std::cout << "ERR " << ret << "\n";
        else
            std::cout << riv5test::to_hex(out) << "\n";
        std::cout.flush();
    }
    return 0;
}
