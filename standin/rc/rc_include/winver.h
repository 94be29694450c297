// Stand-in for <winver.h> when a resource script is preprocessed off Windows:
// the resource-script reader knows the standard style, control and version
// names itself, so nothing needs defining here.
