// Resource IDs of the stand-in host runtime's own resources (hostrt.rc): the
// strings and rollup dialogs of the host's built-in classes. Plain #defines,
// included from the script and from C++. Built-in classes answer
// hostrt::HostInstance() from HInstance(), so their parameter-block
// descriptors name these IDs for display names, rollup titles and templates.
#ifndef HOST_RUNTIME_HOSTRT_RESOURCE_H
#define HOST_RUNTIME_HOSTRT_RESOURCE_H

// Strings.
#define IDS_HOSTRT_NAME 1  // the runtime's own name

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

#endif  // HOST_RUNTIME_HOSTRT_RESOURCE_H
