// A constructed two-night survey as the tables of a walk would hold it: two
// sites (folders), calls with and without a datetime, a recording without
// calls, a call without any time. The nights table it gives was worked out
// by hand (kSurveyNights, below).
#pragma once

#include <cstdio>
#include <string>

namespace batsift::test {

// Today's call table columns; only source, time_s and datetime matter here.
inline std::string surveyCallRow(const std::string& source, double timeS, const std::string& datetime) {
    char t[32];
    std::snprintf(t, sizeof t, "%.6f", timeS);
    return source + ",,0,0,1," + t + "," + datetime + ",0,0,1.5,750,80.5,40.25,\"80.5;60.1;40.25\"\n";
}

inline std::string surveyCallTable() {
    std::string t =
        "source,file,block,offset_bytes,call,time_s,datetime,start_samples,start_ms,size_ms,size_samples,"
        "sfreq_khz,efreq_khz,freq_points_khz\n";
    // Night 2024-06-12 at the pond: a pass of three calls, two single calls
    // (the last a minute later), then after midnight a pass of four calls in a
    // recording whose table has no datetime (its file name gives the start).
    const std::string a = "survey/pond/20240612_221304.wav";
    t += surveyCallRow(a, 0.100, "2024-06-12T22:13:04.100+02:00");
    t += surveyCallRow(a, 0.250, "2024-06-12T22:13:04.250+02:00");
    t += surveyCallRow(a, 0.400, "2024-06-12T22:13:04.400+02:00");
    t += surveyCallRow(a, 5.000, "2024-06-12T22:13:09.000+02:00");
    t += surveyCallRow(a, 70.000, "2024-06-12T22:14:14.000+02:00");
    const std::string b = "survey/pond/20240613_013000.wav";
    for (double s : {1.0, 1.5, 2.0, 2.5}) t += surveyCallRow(b, s, "");
    // Night 2024-06-13 at the pond: two calls 1.1 s apart (two passes, no bat pass).
    const std::string c = "survey/pond/20240613_221500.wav";
    t += surveyCallRow(c, 0.5, "2024-06-13T22:15:00.500+02:00");
    t += surveyCallRow(c, 1.6, "2024-06-13T22:15:01.600+02:00");
    // Night 2024-06-12 in the meadow: two calls either side of a minute.
    const std::string d = "survey/meadow/20240612_230000.wav";
    t += surveyCallRow(d, 59.5, "2024-06-12T23:00:59.500+02:00");
    t += surveyCallRow(d, 60.2, "2024-06-12T23:01:00.200+02:00");
    // A card with no time anywhere.
    t += surveyCallRow("card.raw", 3.0, "");
    return t;
}

inline std::string surveyRecordingTable() {
    return "source,status,duration_s,sample_rate,channel,datetime,datetime_utc,night,time_source,blocks,"
           "blocks_with_calls,calls,files_written,unreadable_bytes,loc_position,reason\n"
           "survey/pond/20240612_221304.wav,complete,300.000000,384000,1,2024-06-12T22:13:04.000+02:00,"
           "2024-06-12T20:13:04.000Z,2024-06-12,guano,10,2,5,0,0,52.52 13.405,\n"
           "survey/pond/20240613_013000.wav,damaged,300.000000,384000,1,2024-06-13T01:30:00.000,,2024-06-12,"
           "file name,10,1,4,0,4096,52.52 13.405,\"unreadable bytes 0-4096, read as zeros\"\n"
           "survey/pond/20240613_221500.wav,complete,300.000000,384000,1,2024-06-13T22:15:00.000+02:00,"
           "2024-06-13T20:15:00.000Z,2024-06-13,guano,10,1,2,0,0,52.52 13.405,\n"
           "survey/pond/20240613_230000.wav,complete,300.000000,384000,1,2024-06-13T23:00:00.000+02:00,"
           "2024-06-13T21:00:00.000Z,2024-06-13,guano,10,0,0,0,0,52.52 13.405,\n"
           "survey/meadow/20240612_230000.wav,complete,300.000000,384000,1,2024-06-12T23:00:00.000+02:00,"
           "2024-06-12T21:00:00.000Z,2024-06-12,guano,10,1,2,0,0,,\n"
           // Neither recorded anything: no night counts them.
           "survey/pond/20240612_235900.wav,unreadable,,,,2024-06-12T23:59:00.000,,2024-06-12,file name,0,0,0,0,0,,"
           "cannot be opened\n"
           "survey/pond/older,not walked,,,,,,,,0,0,0,0,0,,a link to a folder\n";
}

// The nights, by hand:
// pond 06-12: 2 recordings, 10 min; 9 calls; passes {0.1,0.25,0.4} {5} {70} and
//   {1,1.5,2,2.5}: 4, of them 2 bat passes; minutes 22:13, 22:14, 01:30: 3;
//   hours 22 (5 calls) and 01 (4): 2; 9 / (10/60) = 54 per hour.
// meadow 06-12: 1 recording, 5 min; 2 calls, 1 pass (0.7 s apart) of 2
//   calls: no bat pass; minutes 23:00 and 23:01; 2 / (5/60) = 24.
// pond 06-13: 2 recordings (one without calls), 10 min; 2 calls 1.1 s apart:
//   2 passes, no bat pass; one minute, one hour; 2 / (10/60) = 12.
// no night: the card's call, its folder ".", no recording.
inline std::string surveyNights() {
    return "night,site,recordings,recorded_min,calls,passes,bat_passes,positive_min,positive_hours,"
           "calls_per_recorded_hour,first_call,last_call,calls_12h,calls_13h,calls_14h,calls_15h,calls_16h,"
           "calls_17h,calls_18h,calls_19h,calls_20h,calls_21h,calls_22h,calls_23h,calls_00h,calls_01h,calls_02h,"
           "calls_03h,calls_04h,calls_05h,calls_06h,calls_07h,calls_08h,calls_09h,calls_10h,calls_11h\n"
           "2024-06-12,survey/meadow,1,5.00,2,1,0,2,1,24.00,2024-06-12T23:00:59.500+02:00,"
           "2024-06-12T23:01:00.200+02:00,0,0,0,0,0,0,0,0,0,0,0,2,0,0,0,0,0,0,0,0,0,0,0,0\n"
           "2024-06-12,survey/pond,2,10.00,9,4,2,3,2,54.00,2024-06-12T22:13:04.100+02:00,"
           "2024-06-13T01:30:02.500,0,0,0,0,0,0,0,0,0,0,5,0,0,4,0,0,0,0,0,0,0,0,0,0\n"
           "2024-06-13,survey/pond,2,10.00,2,2,0,1,1,12.00,2024-06-13T22:15:00.500+02:00,"
           "2024-06-13T22:15:01.600+02:00,0,0,0,0,0,0,0,0,0,0,2,0,0,0,0,0,0,0,0,0,0,0,0,0\n"
           ",.,0,0.00,1,1,0,0,0,,,,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n";
}

}  // namespace batsift::test
