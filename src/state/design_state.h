// The one design state of a run: the task, the fluid properties, every intermediate result of the
// thermal and hydraulic calculation, the stored given and best designs, the search switches and the
// answers typed at the questions.
//
// Every numeric field is a real 32-bit float: formulas are evaluated in double and rounded when
// stored (see base/fault.h, `store`), and several decisions compare stored fields exactly. Text
// fields hold code page 866 bytes. The groups are separate types; DesignState joins them so that
// every routine reads the fields by their own names (`s.g1`, `s.Fzad`).
#pragma once

#include <string>

namespace kelm {

struct TaskSelection {
    float variantNo = 0;        // typed number; +1000 once verified; 849 in the demonstration
    float variantCode = 0;      // working value of the decoding
    std::string variantLetter;  // "A" … "H"
    float variantRow = 0;       // row 1 … 8 of the task table
    float variantShown = 0;     // number shown in the results header
    float fluidBase = 0;        // 0 ethanol, 5 benzene, 10 acetone, 15 methanol, 20 MS-20, 25 transformer oil
    std::string hotFluidName;
    std::string coCurrent;     // "y" co-current, "n" counter-current (calculation)
    std::string schemeOfTask;  // the task's own scheme, kept for the pictures
    std::string schemeName;    // "ПРЯМОТОК" / "ПРОТИВОТОК"
    std::string studentName;
    std::string groupName;
    float stageMark = 0;  // typed number after the entry form; 2000 after the override and the reset
    std::string overrideEntry;
    float areaEntry = 0;  // the area typed at the area question
};

struct TaskInputs {
    float g1 = 0;              // kg/s, hot fluid in the tubes
    float shellDiam = 0;       // m
    float shellDiamShown = 0;  // m
    float DVN = 0;             // m, tube inner diameter
    float dvnShown = 0;        // m
    float DST = 0;             // m, tube wall thickness
    float tubeCount = 0;
    float wallConductivity = 0;  // W/(m·K)
    float t1In = 0, t1Out = 0;   // °C, hot fluid
    float t2In = 0, t2Out = 0;   // °C, water
};

struct MeanProperties {
    float t1Mean = 0, t2Mean = 0;    // °C
    float cp1Mean = 0, cp2Mean = 0;  // J/(kg·K), at the arithmetic mean temperatures
    float cp1 = 0, rho1 = 0, lambda1 = 0, mu1 = 0, beta1 = 0;  // hot fluid at t1Mean
    float cp2 = 0, rho2 = 0, lambda2 = 0, mu2 = 0, beta2 = 0;  // water at t2Mean
};

struct WallState {
    float tw1Start = 0, tw2Start = 0;
    float tw1 = 0, tw2 = 0;
    float cp1w = 0, lambda1w = 0, mu1w = 0;
    float cp2w = 0, lambda2w = 0, mu2w = 0;
    float wallTolerance = 0;
};

struct HeatBalance {
    float heatFlow = 0;        // W, absolute value
    float heatFlowSigned = 0;  // W
    float g2 = 0;              // kg/s, water
    float Dtcp = 0;            // °C
    float powerLimit = 0;      // W
    float kinVisc1 = 0, kinVisc2 = 0;
    float pr1 = 0, pr2 = 0;
    float pr1w = 0, pr2w = 0;
};

struct ConfigResult {
    float DE = 0;          // m, equivalent diameter of the shell space
    std::string feasible;  // "y"/"n"
    float w1 = 0, w2 = 0;
    float re1 = 0, re2 = 0;
    float nusselt1 = 0, nusselt2 = 0;
    float alpha1 = 0, alpha2 = 0;
    float xi1 = 0, xi2 = 0;
    float prWall1 = 0, prWall2 = 0;
    float grashof1 = 0, grashof2 = 0;
    float tubeLength = 0;
    float power1 = 0, power2 = 0;
    float powerTotal = 0;
    float powerRatio = 0;
    float area = 0;
    float calcCount = 0;  // configuration evaluations since last cleared
    float corrCount = 0;  // correlation evaluations since the reset
    float calcNo = 0;     // corrCount / 2
    // Working values of the configuration evaluation.
    float rowCount = 0;
    float bundleSpan = 0;
    float linResistance = 0;
    float kLinear = 0;
    float kLinearPrev = 0;
};

struct GivenDesign {
    float Fzad = 0;
    float heatFlowGiven = 0;
    float lengthGiven = 0;
    float powerRatioGiven = 0;
    float tubesGiven = 0;
    float shellDiamGiven = 0, dvnGiven = 0, deGiven = 0;
    float powerGiven = 0;
    float power1Given = 0, power2Given = 0;
    float kGiven = 0;
    float DtcpGiven = 0;
    float tw1Given = 0, tw2Given = 0;
    float w1Given = 0, w2Given = 0;
    float re1Given = 0, re2Given = 0;
    float alpha1Given = 0, alpha2Given = 0;
    float xi1Given = 0, xi2Given = 0;
    float prWall1Given = 0, prWall2Given = 0;
};

struct BestDesign {
    float Fopt = 0;
    float heatFlowOpt = 0;
    float shellDiamOpt = 0, deOpt = 0, dvnOpt = 0;
    float lengthOpt = 0;
    float tubesOpt = 0;
    float powerOpt = 0;
    float power1Opt = 0, power2Opt = 0;
    float powerRatioOpt = 0;
    float kOpt = 0;
    float DtcpOpt = 0;
    float w1Opt = 0, w2Opt = 0;
    float re1Opt = 0, re2Opt = 0;
    float alpha1Opt = 0, alpha2Opt = 0;
    float xi1Opt = 0, xi2Opt = 0;
    float prWall1Opt = 0, prWall2Opt = 0;
    float tw1Opt = 0, tw2Opt = 0;
    float DF = 0;
};

struct OptimizationControls {
    std::string optimizeAnswer;
    std::string givenPass;
    float maxPowerRatio = 0;
    float gridSize = 0;
    float relStep = 0;
};

struct DialogAnswers {
    std::string demoAnswer;
    std::string yesNoAnswer;
    std::string entryErrorAnswer;
    std::string chartAnswer;
    std::string repeatAnswer;
};

struct DesignState : TaskSelection,
                     TaskInputs,
                     MeanProperties,
                     WallState,
                     HeatBalance,
                     ConfigResult,
                     GivenDesign,
                     BestDesign,
                     OptimizationControls,
                     DialogAnswers {};

// Stores the demonstration task (transformer oil, letter H, counter-current, variant 849).
void loadDemonstrationData(DesignState& s);

// The full reset that begins every new dialog cycle; leaves the decoding fields and others alone.
void resetDesignState(DesignState& s);

}  // namespace kelm
