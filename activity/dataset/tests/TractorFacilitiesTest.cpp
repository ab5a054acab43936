// Tractor facilities: each bit of bytes 0 to 5 sets exactly its own attribute, and the tractor class
// comes from the two top bits of byte 0.
#include "DecodingTestSupport.h"
#include "ObserverTestSupport.h"

#include "activity/dataset/DataSetDecoding.h"

#include <gtest/gtest.h>

#include <xercesc/dom/DOMNamedNodeMap.hpp>

#include <map>

using namespace ObserverTest;

namespace {

// Attribute of each (byte, bit) as ISO 11783-9 orders them; bits not listed carry nothing.
const std::map<std::pair<int, int>, std::string> kFacilityNames{
    {{0, 0}, "SpeedInformationEngineSpeed"}, {{0, 1}, "SpeedInformationPowerManagementGroundBasedSpeed"},
    {{0, 2}, "SpeedInformationWheelBasedSpeed"}, {{0, 3}, "PowerManagementMaintainPower"},
    {{0, 4}, "PowerManagementMaximumTimeTractorPower"}, {{0, 5}, "PowerManagementKeySwitch"},
    {{1, 2}, "LanguageCommandStorageInTractorECU"}, {{1, 3}, "LightingMin"},
    {{1, 4}, "PTOInformationRearShaftEngagement"}, {{1, 5}, "PTOInformationRearShaftSpeed"},
    {{1, 6}, "HitchInformationRearInWork"}, {{1, 7}, "HitchInformationRearPosition"},
    {{2, 0}, "EstimatedMeasuredAuxValveStatus"}, {{2, 1}, "LightingFull"}, {{2, 2}, "AdditionalHitchParamsRearDraft"},
    {{2, 3}, "SpeedAndDistanceWheelBasedDirection"}, {{2, 4}, "SpeedAndDistanceWheelBasedDistance"},
    {{2, 5}, "SpeedAndDistanceGroundBaseDirection"}, {{2, 6}, "SpeedAndDistanceGroundBaseDistance"},
    {{2, 7}, "TimeDate"}, {{3, 3}, "LimitRequestStatusReporting"}, {{3, 4}, "AuxiliaryValveCommands"},
    {{3, 5}, "PTOCommandsRearPTOEngagementCommand"}, {{3, 6}, "PTOCommandsRearPTOSpeedCommand"},
    {{3, 7}, "HitchCommandsRearHitchPosition"}, {{4, 0}, "DirectionCtrl"}, {{4, 1}, "SelectedSpeedCtrl"},
    {{4, 2}, "SelectedSpeed"}, {{4, 5}, "NaviSysPseudoRangeNoiseStat"}, {{4, 6}, "NaviSysPosData"},
    {{4, 7}, "NaviSysHiOutPosition"}, {{5, 0}, "PTOCommandsFrontPTOEngagementCommand"},
    {{5, 1}, "PTOCommandsFrontPTOSpeedCommand"}, {{5, 2}, "HitchCommandsFrontHitchPosition"},
    {{5, 3}, "AdditionalHitchParamsFrontDraft"}, {{5, 4}, "PTOInformationFrontShaftEngagement"},
    {{5, 5}, "PTOInformationFrontShaftSpeed"}, {{5, 6}, "HitchInformationFrontInWork"},
    {{5, 7}, "HitchInformationFrontPosition"},
};

// Names of the attributes whose text is "true", and how many say "false".
std::pair<std::vector<std::string>, int> BooleanAttributes(const xercesc::DOMElement* element)
{
    // Collects the names of attributes reading true and counts those reading false; attributes
    // such as tractorClass and Status count as neither.
    std::vector<std::string> trueNames;
    int falseCount = 0;
    const xercesc::DOMNamedNodeMap* attributes = element->getAttributes();
    for (XMLSize_t i = 0; i < attributes->getLength(); ++i) {
        const std::string value = WideToNarrow(attributes->item(i)->getNodeValue());
        if (value == "true")
            trueNames.push_back(WideToNarrow(attributes->item(i)->getNodeName()));
        // The comparison adds 1 for false and 0 otherwise.
        falseCount += value == "false";
    }
    return {trueNames, falseCount};
}

} // namespace

TEST(TractorFacilities, EachBitSetsExactlyItsAttribute)
{
    ObserverFixture f;
    // Each of bytes 0 to 5 gets every one of its eight bits tried alone, while bytes 6 and 7 stay
    // zero throughout.
    for (int byte = 0; byte < 6; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            SCOPED_TRACE("byte " + std::to_string(byte) + " bit " + std::to_string(bit));
            std::vector<std::uint8_t> data(8, 0);
            data[byte] = static_cast<std::uint8_t>(1u << bit);
            // Each case appends a new control function, so every element starts without attributes
            // from earlier cases.
            ISO11783_DataSet::TractorFacilities element = f.bus.ControlFunction.Append()
                                                              .ISO11783Part7.Append()
                                                              .TractorFacilityResponse.Append();
            WriteTractorFacilities(element, Broadcast(0xFE09, 0x80, data));
            const auto [trueNames, falseCount] = BooleanAttributes(static_cast<const xercesc::DOMElement*>(element.GetNode()));
            // Bits with no entry in the table, such as byte 1 bit 0 or the two top bits of byte 0,
            // must set no attribute true.
            const auto name = kFacilityNames.find({byte, bit});
            const std::vector<std::string> expected =
                name == kFacilityNames.end() ? std::vector<std::string>{} : std::vector<std::string>{name->second};
            EXPECT_EQ(trueNames, expected);
            // 39 is the number of entries in kFacilityNames, so every facility must be written as
            // either true or false in each case.
            EXPECT_EQ(falseCount + static_cast<int>(trueNames.size()), 39) << "every facility is written";
            // Bits 6 and 7 of byte 0 form the class: bit 6 alone gives 1, bit 7 alone gives 2, and
            // any other bit gives 0.
            const int tractorClass = byte == 0 && bit >= 6 ? 1 << (bit - 6) : 0;
            EXPECT_EQ(element.tractorClass.Get(), tractorClass);
            EXPECT_EQ(element.Status.Get(), u"OK");
        }
    }
    ISO11783_DataSet::TractorFacilities element = f.bus.ControlFunction.Append().ISO11783Part7.Append().TractorFacilityResponse.Append();
    // With the single data byte 0xC0 both top bits are set, so the class is 1 plus 2, that is 3.
    WriteTractorFacilities(element, Broadcast(0xFE09, 0x80, {0xC0}));
    EXPECT_EQ(element.tractorClass.Get(), 3);
}
