// Resource and control identifiers of the patchmaker window, shared by its
// resource script and its code.
#pragma once

#define IDI_PATCHMAKER 1
#define IDD_MAIN 100

// The "make a patch" group; Create and Cancel are the dialog's own IDOK and
// IDCANCEL, so that Enter and Esc reach them.
#define IDC_CREATE_GROUP 1000
#define IDC_ORIGINAL_LABEL 1001
#define IDC_ORIGINAL 1002
#define IDC_ORIGINAL_BROWSE 1003
#define IDC_PATCHED_LABEL 1004
#define IDC_PATCHED 1005
#define IDC_PATCHED_BROWSE 1006
#define IDC_PATCH_LABEL 1007
#define IDC_PATCH 1008
#define IDC_PATCH_BROWSE 1009
#define IDC_PROGRESS 1010
#define IDC_STATUS 1011
#define IDC_GUARD 1012
#define IDC_ZIP 1013
#define IDC_OPEN_FOLDER 1014
#define IDC_DETAILS 1015

// The "check a patch" group.
#define IDC_CHECK_GROUP 1100
#define IDC_CHECK_PATCH_LABEL 1101
#define IDC_CHECK_PATCH 1102
#define IDC_CHECK_PATCH_BROWSE 1103
#define IDC_CHECK_FILE_LABEL 1104
#define IDC_CHECK_FILE 1105
#define IDC_CHECK_FILE_BROWSE 1106
#define IDC_CHECK_RUN 1107
#define IDC_CHECK_RESULT 1108
