// Resource IDs of the test plug-in module.
#ifndef TESTS_TESTPLUGIN_RESOURCE_H
#define TESTS_TESTPLUGIN_RESOURCE_H

#define IDD_TEST_PARAMS 201
#define IDD_TEST_ABOUT 202

// Zero stays free, since the flag parameter passes it in place of a string ID.
#define IDS_CLASS_NAME 1
#define IDS_PARAMS 2
#define IDS_ABOUT 3
#define IDS_COUNT 4
#define IDS_ANGLE 5
#define IDS_TINT 6
#define IDS_MAP 7
#define IDS_DESCRIPTION 8
#define IDS_QUOTED 9  // escapes and non-ASCII text

// A spinner parameter binds two controls, the edit field first and then its arrows.
#define IDC_COUNT_EDIT 1000
#define IDC_COUNT_SPIN 1001
#define IDC_ANGLE_EDIT 1002
#define IDC_ANGLE_SPIN 1003
#define IDC_FLAG_CHECK 1004
#define IDC_TINT_SWATCH 1005
#define IDC_MAP_BUTTON 1006

#ifndef IDC_STATIC
// Static labels can share -1 because they are not looked up by ID.
#define IDC_STATIC (-1)
#endif

#endif
