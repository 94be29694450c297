// Resource IDs of the default UV generator's rollup and texts, resources of
// the host runtime's own module. Included from the resource script and from
// C++, so it holds plain #defines only. The string IDs are display names of
// saved parameters: never renumber them.
#ifndef HOSTRT_UVGEN_RESOURCE_H
#define HOSTRT_UVGEN_RESOURCE_H

// The "Coordinates" rollup.
#define IDD_UVGEN 1100

// Controls, bound to the generator's parameters by ID.
#define IDC_UVGEN_CHANNEL_EDIT 1101
#define IDC_UVGEN_CHANNEL_SPIN 1102
#define IDC_UVGEN_U_OFFSET_EDIT 1103
#define IDC_UVGEN_U_OFFSET_SPIN 1104
#define IDC_UVGEN_V_OFFSET_EDIT 1105
#define IDC_UVGEN_V_OFFSET_SPIN 1106
#define IDC_UVGEN_U_TILING_EDIT 1107
#define IDC_UVGEN_U_TILING_SPIN 1108
#define IDC_UVGEN_V_TILING_EDIT 1109
#define IDC_UVGEN_V_TILING_SPIN 1110
#define IDC_UVGEN_ANGLE_EDIT 1111
#define IDC_UVGEN_ANGLE_SPIN 1112
#define IDC_UVGEN_BLUR_EDIT 1113
#define IDC_UVGEN_BLUR_SPIN 1114
#define IDC_UVGEN_U_WRAP_CHECK 1115
#define IDC_UVGEN_V_WRAP_CHECK 1116
#define IDC_UVGEN_U_MIRROR_CHECK 1117
#define IDC_UVGEN_V_MIRROR_CHECK 1118

// Strings.
#define IDS_UVGEN_CLASS_NAME 1120
#define IDS_UVGEN_PARAMS 1121
#define IDS_UVGEN_MAP_CHANNEL 1122
#define IDS_UVGEN_U_OFFSET 1123
#define IDS_UVGEN_V_OFFSET 1124
#define IDS_UVGEN_U_TILING 1125
#define IDS_UVGEN_V_TILING 1126
#define IDS_UVGEN_ANGLE 1127
#define IDS_UVGEN_BLUR 1128
#define IDS_UVGEN_U_WRAP 1129
#define IDS_UVGEN_V_WRAP 1130
#define IDS_UVGEN_U_MIRROR 1131
#define IDS_UVGEN_V_MIRROR 1132

#endif
