// The read-only queries of the data-set reader: each loads the data set of the request's file (a
// data-set XML file or a result archive holding one), builds one reply record and posts it into the
// connection's status queue. A query that fails posts nothing; its result says why.
#pragma once

#include "ISO11783_DataSet/Binding.h"
#include "activity/dataset/DataSetReaderRequest.h"

#include <cstdint>
#include <string>
#include <string_view>

class CProtocol;

// The reader's result for the exception being handled: 192 when the file could not be loaded or parsed
// (the binding's load failure, a Xerces XMLException), 198 for anything else. Call inside a catch.
std::int32_t ReaderResultOfCurrentException();

// True when the path names a result archive: its extension (from the last '.') is ".zip", any case.
bool IsArchivePath(std::u16string_view filePath);
// The data-set file an action works on: the path itself, or the first ".xml" entry of an archive
// extracted into a private folder of the temp folder (empty when the archive has none or is unreadable).
// An archive path that names something other than a regular file is answered as it stands, so that
// loading it fails (192) at once.
std::u16string ResolveDataSetFile(std::u16string_view filePath);
// True when a file exists at the path (a file-status query succeeds).
bool FileExists(std::u16string_view path);

// Loads the data set of a file or archive with the binding's safe parser settings; raises the binding's
// exceptions (an archive without data-set entry fails as an unreadable file).
ISO11783_DataSet::IsoBusDataSet LoadDataSetDocument(std::u16string_view filePath);

// Action 4: record type 2. 0, 192, 198.
std::int32_t ReadToolInfo(CProtocol& connection, const DataSetReaderRequest& request);
// Action 5: record type 3. 0, 192, 198.
std::int32_t ReadNames(CProtocol& connection, const DataSetReaderRequest& request);
// Action 6: record type 4; a selector above 0 picks the control function of that source address.
// 0, 192, 198, 404.
std::int32_t ReadEcuIdentification(CProtocol& connection, const DataSetReaderRequest& request, std::int32_t selector);

enum class TreeMode : std::uint32_t {
    Manufacturers = 0, // action 11, record type 8
    Manufacturer = 1,  // action 12, record type 9
    Ecu = 2,           // action 13, record type 10
    Tree = 3,          // action 9, record type 6
};
// Actions 9, 11, 12, 13: the manufacturers met among the ECUs of the bus, their ECUs and control
// functions. An index that selects nothing posts nothing and answers 0; a data set that cannot be read
// answers 192 or 198 like the other queries.
std::int32_t ReadDataSetTree(CProtocol& connection, const DataSetReaderRequest& request, TreeMode mode,
                             std::uint32_t manufacturerIndex, std::uint32_t ecuIndex);
