// The bodies of the fuzz targets: each takes one input, runs one parser of the program on it and
// checks what must hold for every input (a failed check aborts). The fuzzers under fuzz/ call them
// with generated inputs; the unit tests replay the inputs kept under tests/fuzz/regressions/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelm::fuzz {

// The number and text readers of the entry line.
void entryReaders(const std::uint8_t* data, std::size_t size);
// The UTF-8 decoder of typed keys, byte by byte and whole, and the code page 866 byte of each character.
void utf8Decoder(const std::uint8_t* data, std::size_t size);
// The terminal's key parser: the bytes as one read and to the end, against the UTF-8 decoder and with
// every device attributes answer taken out; and the bytes as a script of reads, the terminal's keys
// and idle moments on a clock.
void keyParser(const std::uint8_t* data, std::size_t size);
// The config file's text as the override code reads it.
void configReader(const std::uint8_t* data, std::size_t size);
// The request that the helper kelm-check-code reads on its standard input.
void codeRequest(const std::uint8_t* data, std::size_t size);

// The server's side of the remote screen protocol: the bytes as a stream of length-framed messages
// from a session, and each message as a viewer's WebSocket message; a replica of the screen fed
// with what decodes.
void screenMessages(const std::uint8_t* data, std::size_t size);
// An HTTP request head as the server parses and judges it (limits, paths, the WebSocket's Origin).
void httpRequest(const std::uint8_t* data, std::size_t size);

}  // namespace kelm::fuzz
