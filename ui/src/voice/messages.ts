// Every text the voice services show in the voice error bubble.

export const VOICE_UNSUPPORTED = 'Voice input not supported in this environment';
export const WAKE_UNAVAILABLE =
  "Wake word isn't available in this build - browser speech recognition isn't supported here. Use the mic button instead.";

export const MIC_DENIED = 'Microphone access was denied. Allow the microphone and try again.';
// A webview without a sound server sees no capture device at all, so both causes are named.
export const MIC_MISSING =
  'No microphone was found. Connect one, check that a sound server (PulseAudio or PipeWire) is running, and try again.';
export const MIC_UNAVAILABLE =
  'The microphone could not be opened. Check that it is free and that a sound server (PulseAudio or PipeWire) is running.';
export const MIC_SILENT = 'The microphone delivered no sound. Check the input device and try again.';
export const RECOGNITION_NOT_ALLOWED = 'Speech recognition is not allowed here.';
export const RECOGNITION_UNREACHABLE = "The browser's speech recognition cannot reach its service.";
export const TRANSCRIBING_NOTICE =
  "The browser's speech recognition is unavailable here, so speech is now sent for transcription instead.";

export const transcriptionFailed = (reason: string) => `Transcription failed: ${reason}`;
export const languageNotSupported = (language: string) => `Speech recognition does not support the language "${language}".`;

/** The text shown for a speech recogniser's error code; codes without a sentence show as they are. */
export function recognitionErrorText(code: string, language: string): string {
  switch (code) {
    case 'not-allowed':
      return MIC_DENIED;
    case 'audio-capture':
      return MIC_UNAVAILABLE;
    case 'service-not-allowed':
      return RECOGNITION_NOT_ALLOWED;
    case 'language-not-supported':
      return languageNotSupported(language);
    default:
      return code;
  }
}

/** The text shown when the microphone cannot be opened, from the error getUserMedia threw. */
export function microphoneErrorText(error: unknown): string {
  const name = error && typeof error === 'object' && 'name' in error ? String((error as { name: unknown }).name) : '';
  switch (name) {
    case 'NotAllowedError':
    case 'PermissionDeniedError':
    case 'SecurityError':
      return MIC_DENIED;
    case 'NotFoundError':
    case 'DevicesNotFoundError':
    case 'OverconstrainedError':
      return MIC_MISSING;
    case 'NotReadableError':
    case 'TrackStartError':
    case 'AbortError':
      return MIC_UNAVAILABLE;
    default: {
      const message = error instanceof Error ? error.message : String(error ?? '');
      return message ? `${MIC_UNAVAILABLE} (${message})` : MIC_UNAVAILABLE;
    }
  }
}
