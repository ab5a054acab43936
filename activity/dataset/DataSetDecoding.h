// Decoding of ISO 11783 answers into data-set elements, one function per element type, so the tables of
// bits and fields can be checked on their own. Data bytes past the end of a message count as 0; texts
// keep every byte of the message (a NUL byte becomes "[0]").
#pragma once

#include "ISO11783_DataSet/Binding.h"
#include "activity/bus/J1939Message.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

using BooleanAttribute = Jov::XmlBinding::Attribute<Jov::XmlBinding::ValueFormat::Boolean>;

// Sets a flag of the certificate the tool generated (the part 7 skeleton is made when missing); a
// certificate received from the control function stays as it was sent.
void SetComplianceFlag(ISO11783_DataSet::ControlFunctionData entry,
                       BooleanAttribute ISO11783_DataSet::IsoBusComplianceCertification::*flag);

// Tractor facilities (PGN 0xFE09 response and PGN 0xFE08 required): one attribute per bit of bytes 0 to
// 5, tractorClass from bits 6-7 of byte 0; then the element "OK".
void WriteTractorFacilities(ISO11783_DataSet::TractorFacilities element, const J1939Message& message);

// A received compliance certification (PGN 0xFD42): the tool's comment goes, the eighteen fields of
// words A (bytes 0-3) and B (bytes 4-7) are written, two known faulty certificates are corrected; then
// the element "OK".
void WriteComplianceCertification(ISO11783_DataSet::IsoBusComplianceCertification element, const J1939Message& message);

struct Functionality {
    std::uint8_t functionality = 0;
    std::uint8_t generation = 0;
    std::uint8_t optionCount = 0; // as announced; an entry cut short has fewer options
    std::vector<std::uint8_t> options;
};
// The entries of a control-function functionalities message from data byte 2 on, at most as many as
// data byte 1 announces; the bytes after the last of them are padding. An announced entry cut short by
// the end of the data is kept with what it has (missing fields 0).
std::vector<Functionality> ParseFunctionalities(std::span<const std::uint8_t> data);

// The bytes as text: printable ASCII, CR, LF and TAB kept, every other byte as "[n]".
std::u16string PrintableText(std::span<const std::uint8_t> bytes);
// The bytes split at "*" into printable texts (a final "*" ends the last field; empty fields kept).
std::vector<std::u16string> PrintableFields(std::span<const std::uint8_t> bytes);
