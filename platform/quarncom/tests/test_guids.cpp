// The identifiers, defined by this test program as a host program defines
// them.
#include "KnownGuids.h"

// Gives each COM_ identifier its value by copying a constant from quarncom::known, so the values
// are written once, in that namespace. In C++ a namespace-scope const has internal linkage unless
// an earlier declaration says extern; other files can link to these only through such a
// declaration.
const COM_GUID COM_CLSID_CategoryManager = quarncom::known::kCategoryManager;
const COM_GUID COM_IID_ICatInformation = quarncom::known::kICatInformation;
const COM_GUID COM_CATID_UrlHandlers = quarncom::known::kUrlHandlers;
const COM_GUID COM_IID_IEnumCLSID = quarncom::known::kIEnumCLSID;
const COM_GUID COM_IID_IHandleUrl = quarncom::known::kIHandleUrl;
const COM_GUID COM_CLSID_Registry = quarncom::known::kRegistry;
const COM_GUID COM_IID_IRegistry = quarncom::known::kIRegistry;
const COM_GUID COM_CLSID_LocalProvider = quarncom::known::kLocalProvider;
const COM_GUID COM_IID_IProvideInstanceInfo = quarncom::known::kIProvideInstanceInfo;
const COM_GUID COM_IID_IEnumInstanceInfo = quarncom::known::kIEnumInstanceInfo;
const COM_GUID COM_IID_IInstanceInfo = quarncom::known::kIInstanceInfo;
const COM_GUID COM_IID_IEnumBSTR = quarncom::known::kIEnumBSTR;
