// Resource IDs of the Grazel library: its two rollup dialogs, the controls the
// host binds to parameters by ID, and the string table.
//
// Included from the resource script and from C++, so it holds plain #defines
// only. The control and string IDs are part of the saved parameter-block
// binding and of the host's lookups: never renumber them.
#ifndef GRAZEL_RESOURCES_RESOURCE_H
#define GRAZEL_RESOURCES_RESOURCE_H

// Dialog templates, one per rollup.
#define IDD_GRAZEL_PARAMS 101  // "Grazel Parameters" rollup, every parameter control
#define IDD_GRAZEL_ABOUT 102   // "About" rollup, static text only

// Strings. 1 (library description) and 5 (the name of the boolean parameters)
// are asked for but deliberately absent, so those lookups yield no text.
#define IDS_CLASS_NAME 3
#define IDS_PARAMS 4
#define IDS_ABOUT 6
#define IDS_COORDS 7
#define IDS_MIN_LENGTH 8
#define IDS_MAX_LENGTH 9
#define IDS_MIN_WIDTH 10
#define IDS_MAX_WIDTH 11
#define IDS_MIN_DEPTH 12
#define IDS_MAX_DEPTH 13
#define IDS_MIN_ANGLE 14
#define IDS_MAX_ANGLE 15
#define IDS_NUM_SCRATCHES 16
#define IDS_SCALE 17
#define IDS_COLOR1 18
#define IDS_COLOR2 19
#define IDS_SEED 20
#define IDS_MAP1 21       // display name of the map1 parameter
#define IDS_MAP2 22       // display name of the map2 parameter
#define IDS_MAP1_SLOT 23  // name of sub-map slot 0
#define IDS_MAP2_SLOT 24  // name of sub-map slot 1
#define IDS_TILEABLE 25   // display name of the tileable parameter

// Check boxes.
#define IDC_ROUNDED_CHECK 1001
#define IDC_LAYER_CHECK 1002
#define IDC_SOFTEN_CHECK 1003
#define IDC_MAP1_ENABLED_CHECK 1004
#define IDC_MAP2_ENABLED_CHECK 1005
#define IDC_TILEABLE_CHECK 1006

// Colour swatches and sub-map buttons.
#define IDC_COLOR1_SWATCH 1134
#define IDC_COLOR2_SWATCH 1135
#define IDC_MAP1_BUTTON 1136
#define IDC_MAP2_BUTTON 1137

// Spinners: each pairs an edit field with a spinner control.
#define IDC_NUM_SCRATCHES_EDIT 1491
#define IDC_NUM_SCRATCHES_SPIN 1497
#define IDC_MIN_LENGTH_EDIT 1492
#define IDC_MIN_LENGTH_SPIN 1498
#define IDC_MAX_LENGTH_EDIT 1493
#define IDC_MAX_LENGTH_SPIN 1499
#define IDC_MIN_WIDTH_EDIT 1494
#define IDC_MIN_WIDTH_SPIN 1500
#define IDC_MAX_WIDTH_EDIT 1495
#define IDC_MAX_WIDTH_SPIN 1501
#define IDC_SCALE_EDIT 1496
#define IDC_SCALE_SPIN 1512
#define IDC_MIN_DEPTH_EDIT 1502
#define IDC_MIN_DEPTH_SPIN 1503
#define IDC_MAX_DEPTH_EDIT 1504
#define IDC_MAX_DEPTH_SPIN 1505
#define IDC_MIN_ANGLE_EDIT 1506
#define IDC_MIN_ANGLE_SPIN 1507
#define IDC_MAX_ANGLE_EDIT 1508
#define IDC_MAX_ANGLE_SPIN 1509
#define IDC_SEED_EDIT 1510
#define IDC_SEED_SPIN 1511

// Labels and group boxes carry no ID. Same spelling as the Windows resource
// header, so either may come first.
#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

#endif  // GRAZEL_RESOURCES_RESOURCE_H
