package com.brenwick.varsift;

/** A failure of the native OLAP bridge, with the server's message when there was one. */
public class SiftComJniOlapException extends Exception {
  private static final long serialVersionUID = 1L;

  private final int status;
  private final int level;
  private final int messageNumber;
  private final String serverMessage;
  private final String serverLog;

  public SiftComJniOlapException(int status, String message) {
    this(status, 0, 0, null, null, message);
  }

  public SiftComJniOlapException(
      int status, int level, int messageNumber, String serverMessage, String serverLog,
      String message) {
    super(message);
    this.status = status;
    this.level = level;
    this.messageNumber = messageNumber;
    this.serverMessage = serverMessage;
    this.serverLog = serverLog;
  }

  public int getStatus() { return status; }
  public int getLevel() { return level; }
  public int getMessageNumber() { return messageNumber; }
  public String getServerMessage() { return serverMessage; }
  public String getServerLog() { return serverLog; }
}
