/**
 * What the input row and the mini bar ask of the voice services. Each view owns one controller;
 * its state (listening, wake word, transcript, error) lives in the voice store.
 */
export interface VoiceController {
  /** One microphone recognition; onText receives the final text. */
  startListening(onText: (text: string) => void): void;
  stopListening(): void;
  /** Starts the always-on wake-phrase loop; heard commands go to the view's callback. */
  startWakeWord(): void;
  stopWakeWord(): void;
  speak(text: string): Promise<void>;
  stopSpeaking(): void;
  /** Called when the owning view goes away: stops its wake loop and any recognition. */
  dispose(): void;
}

export type VoiceControllerFactory = (onWakeCommand: (text: string) => void) => VoiceController;

export interface SpeechOutput {
  /** Finishes when the speech has ended (or failed). */
  speak(text: string, provider: string, voiceId: string): Promise<void>;
  stop(): void;
  isSpeaking(): boolean;
}
