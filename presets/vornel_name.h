// SPDX-License-Identifier: MIT
// The filter's name and short description, as a person reads them in every host: OBS's filter
// list, Kdenlive's and Shotcut's effect lists (found by the words of the description), the
// plug-in's explanation (GStreamer's element description), the man pages. The engine module
// keeps its own texts, and the plug-in its file name and info name (projects store
// frei0r.quivelle, pipelines frei0r-filter-quivelle); the literal files
// (OBS's locale, the Kdenlive descriptions, Shotcut's meta.qml) are checked against these by
// the tests.
#ifndef VORNEL_NAME_H
#define VORNEL_NAME_H

#define VORNEL_NAME "vornel"
#define VORNEL_SUMMARY "trail, echo, denoise, motion detection"
// The two as one title: "vornel: trail, echo, denoise, motion detection".
#define VORNEL_TITLE VORNEL_NAME ": " VORNEL_SUMMARY

#endif
