// Every text the tray program shows: menu entries, tray tool tips, balloons,
// boxes, window titles, settings labels and help. Kept in one place so the
// windows and their tests use the same words.
#pragma once

namespace apptext {

// Window titles.
inline constexpr const char* kProduct = "Vorn Software";
// Declared inline constexpr so that the header can be included in many source files without
// duplicate definitions. Plain char pointers keep it free of Qt; a QString is made from them where
// a window needs one.
inline constexpr const char* kLogTitle = "Vorn Software Log";
inline constexpr const char* kSettingsTitle = "Vorn Software Settings";
inline constexpr const char* kAboutTitle = "About Vorn Software";
// BugReporter::BuildDialog sets this as the dialog's window title, while the menu entry that names
// the same task is kMenuReportBug with its own wording.
inline constexpr const char* kBugReportTitle = "Vorn Bug Report";

// Menu entries, top to bottom.
inline constexpr const char* kMenuSettings = "Settings...";
inline constexpr const char* kMenuVisualizer = "Visualizer...";
inline constexpr const char* kMenuCheckUpdates = "Check for Updates";
// The question asked for this entry is worded in kRecalibrateTitle and kRecalibrateText, so a new
// name here should be carried over to them.
inline constexpr const char* kMenuRecalibrate = "Recalibrate Device";
inline constexpr const char* kMenuReportBug = "Report Bug...";
inline constexpr const char* kMenuOpenLog = "Open Log";
inline constexpr const char* kMenuAbout = "About";
inline constexpr const char* kMenuExit = "Exit";

// Without a system tray: the title of the tray menu in the settings
// window's menu bar, the window's note, and the line on standard error; the
// line once a tray has come and taken the icon.
inline constexpr const char* kMenuBarTitle = "&Vorn Software";
inline constexpr const char* kNoTrayNote =
    "There is no system tray on this desktop: this window stands in for the Vorn software's tray icon, and "
    "the menu above holds the tray menu's entries. Closing this window ends the Vorn software.";
// Quotes the menu title and two entries literally. If kMenuBarTitle, kMenuOpenLog or kMenuExit
// changes, this line has to change with it. The ampersand of kMenuBarTitle is left out because it
// marks the shortcut letter in a menu and would be printed as it stands on standard error.
inline constexpr const char* kNoTrayLine =
    "VornApp: no system tray on this desktop; the settings window stands in for the tray icon (its "
    "\"Vorn Software\" menu has the tray menu's entries, \"Open Log\" and \"Exit\" among them), and "
    "closing it ends the program";
// Takes back what kNoTrayLine announced: closing the window ended the program before, and now
// hides the window. The two lines have to stay opposites, or a reader of standard error is misled
// about what closing does.
inline constexpr const char* kTrayBackLine =
    "VornApp: a system tray is on this desktop now and holds the tray icon; the settings window is an "
    "ordinary one again, and closing it only hides it";

// Tray tool tips.
inline constexpr const char* kTraySearching = "Searching for Vorn device...";
inline constexpr const char* kTrayInitializing = "Vorn software initializing...";
inline constexpr const char* kTrayUnplugged = "Vorn device is unplugged";
inline constexpr const char* kTrayRobust = "Vorn device in robust mode";
inline constexpr const char* kTrayRunning = "Vorn device";
inline constexpr const char* kTrayFirmware = "Vorn device firmware update in progress";
inline constexpr const char* kTrayNotRunning = "Vorn device not running";
// Has the same words as kBalloonRobustTitle but is a constant of its own, so rewording one leaves
// the other as it was.
inline constexpr const char* kTrayBrightLight = "Bright Lighting Detected";
inline constexpr const char* kTraySoftware = "Vorn software";
inline constexpr const char* kTrayDownloadingCalibration = "Vorn software downloading calibration...";

// Balloons: title, text.
inline constexpr const char* kBalloonFirmwareTitle = "Firmware Update in Progress";
inline constexpr const char* kBalloonFirmwareText = "Please do not unplug your Vorn device.";
inline constexpr const char* kBalloonFirmwareDoneTitle = "Firmware Update Complete";
// Reverses the request of kBalloonFirmwareText, so it fits only once the update has ended; shown
// earlier it would ask for the very unplugging the first balloon warns against.
inline constexpr const char* kBalloonFirmwareDoneText = "Please unplug your Vorn device and plug it back in.";
inline constexpr const char* kBalloonRobustTitle = "Bright Lighting Detected";
// Adjacent literals are joined with nothing between them, so the space before a closing quote
// matters: without the one after "been" the balloon would read "beensaved".
inline constexpr const char* kBalloonRobustText =
    "The device has entered 'Robust Mode' to compensate for lighting conditions. A small diagnostics file "
    "has been "
    "saved to your user data directory.";
inline constexpr const char* kBalloonNotSavedTitle = "Settings Not Saved";
// %1 is the place of the settings file and %2 the reason in parentheses. QString::arg fills the
// lowest marker left, so chained calls must pass the place first and the reason second.
inline constexpr const char* kBalloonNotSavedText =
    "Your settings could not be saved to %1 (%2). The change applies until the Vorn software ends.";
inline constexpr const char* kBalloonConfigKeptTitle = "Settings File Unreadable";
// %1 is the file that could not be read and %2 the name it was kept under. Swapping the arguments
// would send the user to the wrong file.
inline constexpr const char* kBalloonConfigKeptText =
    "Your settings file %1 could not be read. It was kept as %2, and the Vorn software starts with its "
    "default settings.";
// Used when keeping the file failed too. %1 and %2 mean the same as in kBalloonConfigKeptText, and
// %3 adds the reason, so the first two arguments can be passed alike for both texts.
inline constexpr const char* kBalloonConfigNotKeptText =
    "Your settings file %1 could not be read, nor kept as %2 (%3). The Vorn software starts with its "
    "default settings.";

// Boxes.
inline constexpr const char* kPipelineFailedText = "An error occurred when starting processing.\n\n%1";
// Has no marker: the version that brings support is part of the sentence and has to be edited here
// when that plan changes.
inline constexpr const char* kRevisionRefusalText =
    "Sorry, your device is part of a batch that is not yet supported by this tool.\n\nIt will be supported "
    "in SDK "
    "version 0.7.4. Thank you for your patience.";
inline constexpr const char* kRecalibrateTitle = "Recalibrate Device?";
// Ends in a question because going on discards the old calibration, so the box that shows it needs
// a way to decline.
inline constexpr const char* kRecalibrateText =
    "Running the recalibration program will close the Vorn software, and then restart the software after "
    "calibration is complete. This process is only necessary in rare situations and will discard the old "
    "calibration information. Would you like to continue?";
// %1 is the program and %2 the reason, set apart by a blank line. The line breaks count in plain
// text; shown as rich text they would shrink to a space.
inline constexpr const char* kProgramStartFailedText = "Could not start %1.\n\n%2";
inline constexpr const char* kSaveLogFailedText = "Could not save the log.";
// Written as HTML, hence the br tags in place of line breaks. The attributes use single quotes so
// that the C++ literal needs no escapes. The version is typed in here, whereas the bug-report form
// reads vorn_version::kVersionText, so a new release means editing this text as well.
inline constexpr const char* kAboutText =
    "<b>Vornex Developer Beta</b><br>Vorn software version 0.7.3 (build 2234)<br><br>Website: <a "
    "href='https://vornex.example/'>https://vornex.example/</a><br>Support: <a "
    "href='mailto:support@vornex.example'>support@vornex.example</a>";
// %1 takes the device ID, which the user is asked to quote when making contact.
inline constexpr const char* kCalibrationErrorText =
    "Error downloading calibration.\n\nPlease contact Vornex with your device ID (%1).";
inline constexpr const char* kUpToDateText = "Your software is currently up to date.";
inline constexpr const char* kUpdateStartFailedText = "The update could not be started.";
inline constexpr const char* kResetScreenTitle = "Reset Screen Location";
inline constexpr const char* kResetScreenText =
    "Do you want to clear the location information for the selected screen?";

// Log lines.
inline constexpr const char* kLogPipelineFailed = "Error initializing device";
// The three mode lines belong to the choices kModePrecision, kModeBalanced and kModeHighSpeed but
// are worded differently: a search of the log needs "precise", not the label "Precision".
inline constexpr const char* kLogPrecise = "Setting mode to precise";
inline constexpr const char* kLogBalanced = "Setting mode to balanced";
inline constexpr const char* kLogHiSpeed = "Setting mode to high speed";
inline constexpr const char* kLogLowResourceOn = "Enabling low resource usage";
inline constexpr const char* kLogLowResourceOff = "Disabling low resource usage";
inline constexpr const char* kLogRobustOn = "Enabling robust mode";
inline constexpr const char* kLogDownloadingCalibration = "Downloading calibration...";
inline constexpr const char* kLogCalibrationDownloaded = "Successfully downloaded calibration";
inline constexpr const char* kLogCheckingForUpdate = "Checking for update";
// Takes the place and the reason in the same order as kBalloonNotSavedText, so one pair of
// arguments serves both the log and the balloon.
inline constexpr const char* kLogNotSaved = "Settings could not be saved to %1: %2";
// Repeats the first sentence of kBalloonRobustText without the remark on the saved file. The
// sentence is stored twice, so a rewording has to be made in both.
inline constexpr const char* kLogRobustWarning =
    "The device has entered 'Robust Mode' to compensate for lighting conditions.";

// Update window.
inline constexpr const char* kReleaseNotesGroup = "Release Notes";
inline constexpr const char* kDownloadUpdateButton = "Download Update";

// Logged by ToggleDiagnostics for the start and for the stop alike, so a recording that runs its
// full time leaves this line twice.
inline constexpr const char* kLogToggleDiagnostics = "Toggling diagnostics";
// Logged once the recording of a user report has been uploaded; an automatic report that gets as
// far ends without it.
inline constexpr const char* kLogBugReportSent = "Bug report sent successfully";
// %1 receives the same reason text as kBugFailedText. Unlike that box, this line is also written
// for automatic reports, where it is the user's sole sign of the failure from BugReporter.
inline constexpr const char* kLogBugReportFailed = "Bug report not sent: %1";

// Bug-report dialog.
inline constexpr const char* kBugInstructionsGroup = "Instructions";
// The label showing this is set to rich text, so the tags are needed for the numbered steps. The
// bold words repeat kBugReason, kBugDetails, kBugRecord and kBugSend and must be renamed along
// with them.
inline constexpr const char* kBugInstructions =
    "<p>Please use this form to report bugs to Vornex.</p>"
    "<ol><li>Select the reason that best fits your bug from the <b>Reason</b> drop-down list.</li>"
    "<li>Add any important details, such as how to reproduce your bug in the <b>Details</b> section.</li>"
    "<li>For some types of bugs, you will be asked to record diagnostic information. To record diagnostics, "
    "click the <b>Record</b> button. If appropriate, perform the steps necessary to reproduce your bug "
    "during "
    "the recording.</li>"
    "<li>When finished, click the <b>Send</b> button. Your bug information and recorded diagnostics will be "
    "sent to Vornex.</li></ol>";
inline constexpr const char* kBugInformationGroup = "Bug Information";
inline constexpr const char* kBugOperatingSystem = "Operating System";
inline constexpr const char* kBugReason = "Reason";
inline constexpr const char* kBugDetails = "Details";
inline constexpr const char* kBugUploadProgress = "Upload Progress";
// The order matters: BugReporter compares the position in this list with recordingReasons_, which
// holds 0 and 2, so "Jumpy/noisy tracking" and "No tracking data" demand a recording. An entry
// inserted at the front would move them to 1 and 3 and shift the demand to the wrong reasons. The
// chosen text itself goes into the report.
inline constexpr const char* kBugReasons[] = {"Jumpy/noisy tracking",
                                              "Device connecting/disconnecting repeatedly",
                                              "No tracking data", "Other (see below)"};
inline constexpr const char* kBugRecord = "Record";
inline constexpr const char* kBugSend = "Send";
// Replaces kBugSend on the same button while a user report is under way; Fail and ResetBugReporter
// put "Send" back.
inline constexpr const char* kBugCancel = "Cancel";
inline constexpr const char* kBugRecording = "Recording diagnostics...";
inline constexpr const char* kBugRecordingFinished = "Recording finished.";
// Stands for three cases: there is no diagnostics source, the source refused to start, or no file
// was found after the recording stopped.
inline constexpr const char* kBugRecordingUnavailable = "Recording is not available.";
// Shown when the chosen reason demands a recording and none is on disk. Nothing has been sent or
// changed by then, so the user can record and press "Send" again.
inline constexpr const char* kBugRecordFirst =
    "For this type of bug you must record diagnostics for analysis before submitting the report.";
// The marker takes one of the reasons below. They begin in lower case and bring their own full
// stop, which is why none follows %1.
inline constexpr const char* kBugFailedText = "The bug report could not be sent: %1";
// Reasons of a failed report (after "could not be sent: ").
inline constexpr const char* kBugTimedOut = "the web service did not answer in time.";
inline constexpr const char* kBugBadAnswer = "the web service's answer was not usable.";
inline constexpr const char* kBugBadAddress = "the web service named an address that is not allowed.";
inline constexpr const char* kBugCertificate = "the web service's certificate could not be verified.";
inline constexpr const char* kBugRefused = "the web service refused it.";
// Comes from an unsuccessful answer to the request for an upload slot, not from a network error
// code as its neighbours above do.
inline constexpr const char* kBugNoUploadSlot = "the web service gave no place to upload to.";
// Given after about two seconds of waiting for the dump writer to finish the file.
inline constexpr const char* kBugRecordingNotEnded = "the recording was not finished.";
inline constexpr const char* kBugRecordingUnreadable = "the recording could not be read.";
// %1 is the number of the QNetworkReply error for which no text of its own exists: a refused
// connection, number 1, reads "network error 1."
inline constexpr const char* kBugNetworkError = "network error %1.";
// The automatic report after an automatic dump.
inline constexpr const char* kAutoReportReason = "Automatic report";
// Sent where a user report has the text of the details field. Its partner kAutoReportReason is
// likewise no entry of kBugReasons, so the combo box cannot produce it.
inline constexpr const char* kAutoReportDetails = "Robust mode entered";

// Settings window.
inline constexpr const char* kTabTracking = "Tracking";
inline constexpr const char* kTabLogging = "Logging";
inline constexpr const char* kTabScreen = "Screen";
inline constexpr const char* kGroupTracking = "Tracking";
inline constexpr const char* kGroupLogging = "Logging and Diagnostics";
inline constexpr const char* kGroupScreen = "Screen Locator";
inline constexpr const char* kModePrecision = "Precision";
inline constexpr const char* kModeBalanced = "Balanced";
inline constexpr const char* kModeHighSpeed = "High Speed";
inline constexpr const char* kRobustBox = "Robust Mode";
inline constexpr const char* kLowResourceBox = "Low Resource";
inline constexpr const char* kFlipButton = "Flip Tracking";
inline constexpr const char* kTimestampsBox = "Add Timestamps in Log";
inline constexpr const char* kSaveLogButton = "Save Log to File...";
inline constexpr const char* kAutoSendBox = "Auto-Send Bug Reports";
inline constexpr const char* kLocateButton = "Locate Screen...";
inline constexpr const char* kTestButton = "Test Screen Location...";
inline constexpr const char* kClearButton = "Clear Screen Location";
inline constexpr const char* kSaveLogCaption = "Log Save Location";
// Shown as HTML paragraphs. The bold names repeat kRobustBox, kLowResourceBox and kFlipButton, so
// a renamed control needs its new name here too.
inline constexpr const char* kTrackingHelp =
    "<p>The Vorn can prioritize tracking precision, speed, or both when analyzing data.</p>"
    "<p><b>Robust Mode</b> improves the reliability of the tracking data in poor lighting conditions, at a "
    "cost of "
    "slightly reduced performance.</p>"
    "<p><b>Low Resource</b> reduces the CPU usage and USB bandwidth used by the Vorn.</p>"
    "<p><b>Flip Tracking</b> reverses the horizontal axes so that the Vorn device can be used in either "
    "orientation, with the USB cable on the left or right side.</p>";
// Tells users what they agree to with kAutoSendBox. SendBugReport passes on the log text and the
// dump of an automatic report, so a change to what is sent there has to be reflected in this
// paragraph.
inline constexpr const char* kLoggingHelp =
    "<p>In the event of undesirable behavior, it is possible to save logging and diagnostics information for "
    "debugging purposes.</p>"
    "<p><b>Save Log to File</b> saves the current contents of the event log to a text file.</p>"
    "<p><b>Auto-Send Bug Reports</b> will automatically send small pieces of diagnostic information to "
    "Vornex "
    "whenever the software detects that certain types of errors have occurred. Automatic reports send one "
    "frame of camera images and the program's log, used only to improve tracking reliability.</p>";
// The bold names are those of kLocateButton, kTestButton and kClearButton without the trailing
// dots.
inline constexpr const char* kScreenHelp =
    "<p>Optionally, it is possible for the Vorn software to determine the parameters of your physical "
    "displays. "
    "This allows the software to project your fingers/tools in 3D space and determine where you're "
    "pointing.</p>"
    "<p><b>Locate Screen</b> runs the screen locator tool on the selected screen.</p>"
    "<p><b>Test Screen Location</b> allows testing of the selected screen's location by projecting fingers "
    "and "
    "tools onto the screen.</p>"
    "<p><b>Clear Screen Location</b> removes the location data for the selected screen. Display 0 will fall "
    "back to "
    "defaults if reset.</p>";

// Programs started beside the tray program.
inline constexpr const char* kVisualizerProgram = "Handview";
// A bare name without folder or ending, so whoever starts the program has to supply what the
// platform needs. kProgramStartFailedText has a marker for the program's name.
inline constexpr const char* kRecalibrateProgram = "Recalibrate";
inline constexpr const char* kScreenfitProgram = "Screenfit";

// Shared-memory keys of the screen hand-off.
inline constexpr const char* kScreenIndexKey = "com.vornex.vorn.SharedScreenIndex";
// Both processes must use the identical key to reach the same memory, so a change here breaks the
// hand-off unless the other program changes too. It differs from kScreenIndexKey to keep the two
// values in separate segments.
inline constexpr const char* kScreenModeKey = "com.vornex.vorn.SharedScreenMode";

}  // namespace apptext
