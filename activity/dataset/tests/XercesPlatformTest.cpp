// The Xerces platform guard under concurrent use: readers on several threads initialise, parse and
// terminate at once while a long-lived lease (the network check's) stays.
#include "ISO11783_DataSet/Binding.h"
#include "activity/dataset/xmlbinding/XercesPlatform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace Jov::XmlBinding {
namespace {

using ISO11783_DataSet::IsoBusDataSet;

std::u16string SmallDocument(int i)
{
    std::string n = std::to_string(i);
    return u"<DataSet xmlns='http://jov.invalid/schema/compatibility/ISO11783_DataSet'><Archive ArchiveFileName='" +
           std::u16string(n.begin(), n.end()) + u"'/></DataSet>";
}

TEST(XercesPlatform, ConcurrentBracketsAndDocuments)
{
    const int before = XercesPlatform::LeaseCount();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 40; ++i) {
                XercesPlatform bracket; // a reader action's bracket
                IsoBusDataSet doc = IsoBusDataSet::LoadFromString(SmallDocument(t * 1000 + i));
                IsoBusDataSet copy = IsoBusDataSet::LoadFromBuffer(doc.SaveToBuffer(i % 2 == 0));
                std::u16string name = copy.DataSet.At(0).Archive.At(0).ArchiveFileName.Get();
                std::string expected = std::to_string(t * 1000 + i);
                if (name != std::u16string(expected.begin(), expected.end()))
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(XercesPlatform::LeaseCount(), before);
}

TEST(XercesPlatform, DocumentKeepsThePlatformAlive)
{
    std::optional<IsoBusDataSet> doc;
    {
        XercesPlatform lease;
        doc = IsoBusDataSet::LoadFromString(SmallDocument(7));
    }
    // The caller's lease is gone; the document's own keeps Xerces up until it is destroyed.
    EXPECT_GE(XercesPlatform::LeaseCount(), 1);
    EXPECT_EQ(doc->DataSet.At(0).Archive.At(0).ArchiveFileName.Get(), u"7");
    doc.reset();
    EXPECT_EQ(XercesPlatform::LeaseCount(), 0);
}

} // namespace
} // namespace Jov::XmlBinding
